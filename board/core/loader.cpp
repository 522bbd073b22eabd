#include "board/core/loader.h"

#include <dlfcn.h>

#include <cctype>

#include "board/core/services.h"

namespace board {
namespace {

std::string reload_entry_name(const std::string& path) {
  std::string stem = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  stem = stem.substr(0, stem.find('.'));
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "_RELOAD__" + stem;
}

}  // namespace

std::variant<LoadedModule, std::string> open_module(const std::string& path) {
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return "cannot load [" + path + "]: " + dlerror();
  LoadedModule m;
  m.path = path;
  m.handle = handle;
  for (auto [name, slot] : {std::pair{std::string("_INIT__MURVELTIX"), &m.init},
                            std::pair{reload_entry_name(path), &m.reload}}) {
    dlerror();
    void* symbol = dlsym(handle, name.c_str());
    if (symbol == nullptr) {
      const char* why = dlerror();
      std::string error = "no entry point [" + name + "] in [" + path +
                          "]: " + (why != nullptr ? why : "null symbol");
      dlclose(handle);
      return error;
    }
    *slot = reinterpret_cast<void (*)()>(symbol);
  }
  return m;
}

std::variant<LoadedModule, std::string> start_module(LoadedModule module) {
  const size_t before = registered_modules().size();
  module.init();
  if (registered_modules().size() != before + 1) {
    return "module [" + module.path + "] registered no module record at start-up";
  }
  module.record = registered_modules().back();
  return module;
}

}  // namespace board
