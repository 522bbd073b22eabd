// Loading a module: its shared object, its entry points by name, its record.
#pragma once

#include <string>
#include <variant>

#include "host/host_services.h"

namespace board {

struct LoadedModule {
  std::string path;
  void* handle = nullptr;
  void (*init)() = nullptr;              // _INIT__MURVELTIX
  void (*reload)() = nullptr;            // _RELOAD__<NAME>, NAME the file's stem in capitals
  host::ModuleRecord* record = nullptr;  // registered by init
};

// Opens the shared object and finds both entry points; the module or an error
// naming what failed and where. The module is not started.
std::variant<LoadedModule, std::string> open_module(const std::string& path);

// Runs the module's start-up; an error if it registered no record.
std::variant<LoadedModule, std::string> start_module(LoadedModule module);

}  // namespace board
