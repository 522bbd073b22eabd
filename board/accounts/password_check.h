// Password checks away from the event loop. A yescrypt check takes tens of
// milliseconds; on the loop's thread every caller's lines would wait for it.
// The loop hands a check to a thread (libuv's pool) and takes the answer back
// on its own thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "board/accounts/secret.h"

namespace board {

// One password to check against one hash, for one connection's logon; or,
// for a sign-up, to hash anew.
struct PasswordCheck {
  int connection = 0;
  uint64_t serial = 0;  // tells this check's answer from an earlier one's
  std::string hash;     // the account's, or the decoy
  Secret password;      // wiped when checked, and when the check is dropped
  bool make = false;    // hash the password with a new salt instead
};

struct PasswordResult {
  int connection = 0;
  uint64_t serial = 0;
  bool matches = false;  // for make: the hash was made
  std::string hash;      // the one made
};

// Makes the check's password hold what was typed, in memory of its own, so
// that moving the check on leaves no copy behind.
void set_check_password(PasswordCheck& check, std::string_view password);
// Checks it (or hashes it) and wipes its password. The unit of work for any thread: it
// touches nothing but the check.
PasswordResult run_check(PasswordCheck& check);

}  // namespace board
