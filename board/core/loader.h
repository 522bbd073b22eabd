// Loading a module: its shared object, its entry points by name.
#pragma once

#include <string>

#include "board/core/error.h"
#include "host/host_services.h"

namespace board {

// An open module's shared object, closed when the last owner lets it go.
// The dynamic loader keeps one copy of a shared object per process however
// often it is opened: two boards that load the same path share the module's
// own state (its record, its buffers), while each keeps a host of its own.
class LoadedModule {
 public:
  LoadedModule() = default;
  LoadedModule(LoadedModule&& other) noexcept;
  LoadedModule& operator=(LoadedModule&& other) noexcept;
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  ~LoadedModule();

  // Opens the shared object and finds both entry points: the module, not yet
  // started, or an error naming what failed and where.
  static Result<LoadedModule> open(const std::string& path);

  void init() const { init_(); }      // _INIT__MURVELTIX
  void reload() const { reload_(); }  // _RELOAD__<NAME>, NAME the file's stem in capitals

  std::string path;                      // as given
  host::ModuleRecord* record = nullptr;  // what the start-up registered

 private:
  void close();

  void* handle_ = nullptr;
  void (*init_)() = nullptr;
  void (*reload_)() = nullptr;
};

}  // namespace board
