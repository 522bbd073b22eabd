// SSH public keys as callers give them: an OpenSSH public key line read and
// checked (Ed25519, ECDSA, RSA of at least 2048 bits; any other kind
// refused), its SHA256 fingerprint, and the same for a key a client offers.
#pragma once

#include <string>
#include <string_view>

#include "board/accounts/accounts.h"
#include "board/core/error.h"

struct ssh_key_struct;

namespace board {

inline constexpr int min_rsa_bits = 2048;

// "TYPE BASE64 [COMMENT]", as in a .pub file; the key's own type must be the
// one named.
Result<SshKey> parse_ssh_public_key(std::string_view line);

// The one key line of a file (blank lines and '#' comments aside), or of
// standard input for "-"; an error names the file and the line.
Result<SshKey> read_ssh_public_key(const std::string& file);

// A key a client offers to log on with, described and checked as a line is.
Result<SshKey> offered_ssh_key(ssh_key_struct* key);

}  // namespace board
