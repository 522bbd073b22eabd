# Fails when a source includes a header of a layer above its own.
#   cmake -DSOURCE_DIR=<checkout> -P check_layers.cmake
#
# The layers, lowest first: the host's declarations; the module; the board's
# core, terminal, accounts, net and cli. A file may include headers of its own
# layer and of the layers under it. Tests sit in the layer of their folder
# (tests/module, tests/color and tests/intercept with the core, which their
# fixture starts the module on); their support library sits in the layer of
# what each of its files links.

set(rank_host 0)
set(rank_module 1)
set(rank_core 2)
set(rank_terminal 3)
set(rank_accounts 4)
set(rank_net 5)
set(rank_cli 6)

# The layer of a path relative to the checkout, or "" for one outside them.
function(layer_of path out)
  set(layer "")
  if(path MATCHES "^host/")
    set(layer host)
  elseif(path MATCHES "^(module|intercept|color|textvars)/")
    set(layer module)
  elseif(path MATCHES "^board/(core|terminal|accounts|net|cli)/")
    set(layer ${CMAKE_MATCH_1})
  elseif(path MATCHES "^tests/(module|color|intercept|core)/")
    set(layer core)
  elseif(path MATCHES "^tests/(terminal|accounts|net|cli)/")
    set(layer ${CMAKE_MATCH_1})
  elseif(path MATCHES "^tests/support/(fixture|postgres)\\.")
    set(layer core)
  elseif(path MATCHES "^tests/support/(process|browser|ssh_caller|web_caller|redis)\\.")
    set(layer terminal)
  elseif(path MATCHES "^tests/support/shared_board\\.")
    set(layer accounts)
  endif()
  set(${out} "${layer}" PARENT_SCOPE)
endfunction()

# The layer an include names: project headers are included from the
# checkout's root, test support headers from tests/.
function(included_layer include out)
  if(include MATCHES "^support/")
    layer_of("tests/${include}" layer)
  else()
    layer_of("${include}" layer)
  endif()
  set(${out} "${layer}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/host/*" "${SOURCE_DIR}/module/*" "${SOURCE_DIR}/intercept/*"
     "${SOURCE_DIR}/color/*" "${SOURCE_DIR}/textvars/*" "${SOURCE_DIR}/board/*"
     "${SOURCE_DIR}/tests/*")
list(FILTER sources INCLUDE REGEX "\\.(h|cpp)$")

set(violations "")
set(checked 0)
foreach(source IN LISTS sources)
  layer_of("${source}" own)
  if(own STREQUAL "")
    string(APPEND violations "  ${source} is in no layer: give its folder one in cmake/check_layers.cmake\n")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" include "${line}")
    included_layer("${include}" theirs)
    if(NOT theirs STREQUAL "" AND rank_${theirs} GREATER rank_${own})
      string(APPEND violations "  ${source} (${own}) includes ${include} (${theirs})\n")
    endif()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no sources found under ${SOURCE_DIR}")
endif()
if(NOT violations STREQUAL "")
  message(FATAL_ERROR "upward includes between layers:\n${violations}")
endif()
message(STATUS "layers: ${checked} files, no upward include")
