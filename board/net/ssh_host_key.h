// The SSH server's host key: made on the first start in the configuration
// folder, read on every later one. Callers' clients remember it and warn when
// it changes; its fingerprint is what the operator tells them to expect.
#pragma once

#include <memory>
#include <string>

#include "board/core/error.h"

struct ssh_key_struct;

namespace board {

inline constexpr const char* host_key_file = "ssh_host_ed25519_key";

struct HostKey {
  struct Free {
    void operator()(ssh_key_struct* key) const;
  };
  std::unique_ptr<ssh_key_struct, Free> key;
  std::string path;
  std::string fingerprint;  // SHA256:..., as OpenSSH prints it
  bool created = false;     // made by this start
};

// The Ed25519 key in DIR/ssh_host_ed25519_key, made there (mode 0600) when
// there is none. A key another user owns, one that group or others may read
// or write, or one that is not Ed25519 is refused, as OpenSSH refuses them.
Result<HostKey> open_host_key(const std::string& config_dir);

}  // namespace board
