# Writes version.h: the project's version and, when the sources are a git
# checkout and git is there, `git describe --always --dirty`. Run at every
# build; the file changes only when the description does.
#   cmake -DVERSION=... -DSOURCE_DIR=... -DOUTPUT=... -P version.cmake
set(described "")
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" describe --always --dirty
                  OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(failed)
    set(described "")
  endif()
endif()
set(text "// Written by cmake/version.cmake at build time.\n#pragma once\n#define QOVRAN_VERSION \"${VERSION}\"\n#define QOVRAN_GIT_DESCRIBE \"${described}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
