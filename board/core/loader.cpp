// A module loaded: its shared object opened, its entry points found by name.
#include "board/core/loader.h"

#include <dlfcn.h>

#include <utility>

#include "board/core/ascii.h"

namespace board {
namespace {

std::string reload_entry_name(const std::string& path) {
  // Only the part between the last slash and the first dot counts: "/srv/mods/chat.v2.so" gives
  // "chat", and so "_RELOAD__CHAT". A path without a slash is used from its start, and a name
  // without a dot is used whole.
  const size_t slash = path.rfind('/');
  std::string stem = path.substr(slash == std::string::npos ? 0 : slash + 1);
  stem = stem.substr(0, stem.find('.'));
  for (char& c : stem) c = upper_ascii(c);
  return "_RELOAD__" + stem;
}

}  // namespace

// The members' default initializers run first, so the close() inside the assignment finds a null
// handle and does nothing.
LoadedModule::LoadedModule(LoadedModule&& other) noexcept { *this = std::move(other); }

LoadedModule& LoadedModule::operator=(LoadedModule&& other) noexcept {
  if (this != &other) {
    close();
    path = std::move(other.path);
    record = std::exchange(other.record, nullptr);
    // The source is left with a null handle, so its destructor cannot close the shared object that
    // now belongs here.
    handle_ = std::exchange(other.handle_, nullptr);
    init_ = std::exchange(other.init_, nullptr);
    reload_ = std::exchange(other.reload_, nullptr);
  }
  return *this;
}

LoadedModule::~LoadedModule() { close(); }

void LoadedModule::close() {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
  record = nullptr;
}

Result<LoadedModule> LoadedModule::open(const std::string& path) {
  dlerror();
  LoadedModule m;
  m.handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m.handle_ == nullptr) return Error{"cannot load [" + path + "]: " + dlerror()};
  m.path = path;
  for (auto [name, slot] : {std::pair{std::string("_INIT__MURVELTIX"), &m.init_},
                            std::pair{reload_entry_name(path), &m.reload_}}) {
    // Clears any earlier error, so that a message read after dlsym belongs to this lookup.
    dlerror();
    void* symbol = dlsym(m.handle_, name.c_str());
    if (symbol == nullptr) {
      const char* why = dlerror();
      std::string what = "no entry point [" + name + "] in [";
      what += path;
      what += "]: ";
      what += why != nullptr ? why : "null symbol";
      // Returning here destroys m, which closes the shared object again.
      return Error{what};
    }
    *slot = reinterpret_cast<void (*)()>(symbol);
  }
  return m;
}

}  // namespace board
