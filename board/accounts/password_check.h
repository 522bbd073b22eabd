// A logon's check away from the event loop. A yescrypt check takes tens of
// milliseconds, and the account's lookup and the throttle's counts are
// queries on a store that may be a server; on the loop's thread every
// caller's lines would wait for them. The loop hands a check to a thread
// (libuv's pool) and takes the answer back on its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/accounts/book.h"
#include "board/accounts/secret.h"
#include "board/accounts/sign_up_limit.h"
#include "board/accounts/throttle.h"

namespace board {

// One password to check for a name, for one connection's logon; or an SSH
// key the caller proved to hold; or, for a sign-up, a password to hash for
// the account to make.
struct PasswordCheck {
  int connection = 0;
  uint64_t serial = 0;  // tells this check's answer from an earlier one's
  std::string hash;     // checked against when there is no book
  Secret password;      // wiped when checked, and when the check is dropped
  // Where the name is looked up, and what counts a failure; none for a bare
  // check of hash.
  AccountBook* book = nullptr;
  LogonThrottle* throttle = nullptr;
  std::string name;
  std::string peer;
  int failures = 0;                // the connection's failed logons before this one
  bool over_ssh = false;           // an account may refuse its password over SSH
  std::optional<std::string> key;  // the fingerprint to look for instead of a password
  // A sign-up: the account to make (its hash made from the password), and
  // where it is counted.
  std::optional<Account> make;
  SignUpLimit* sign_ups = nullptr;
};

struct PasswordResult {
  PasswordResult() = default;
  PasswordResult(int for_connection, uint64_t of_serial, bool matched)
      : connection(for_connection), serial(of_serial), matches(matched) {}

  int connection = 0;
  uint64_t serial = 0;
  bool matches = false;            // for make: the account was made
  bool taken = false;              // for make: an account of its name was made meanwhile
  std::optional<Account> account;  // the account the password matched
  std::string key;                 // the fingerprint it matched by, for a key
  // The store could not be read: nothing was checked or counted.
  bool unavailable = false;
  std::optional<Error> error;  // why, for the operator
  // How long the answer is held back: an account being guessed at.
  std::chrono::seconds hold{0};
  std::optional<LogonThrottle::Failure> failure;  // a failed logon, as the throttle counted it
  std::vector<std::string> events;                // for the operator's log: the store gone or back
};

// Makes the check's password hold what was typed, in memory of its own, so
// that moving the check on leaves no copy behind.
void set_check_password(PasswordCheck& check, std::string_view password);
// Looks the name up, checks the password, counts a failure (or makes the
// account of a sign-up), and wipes the password. The unit of work for any
// thread: it touches nothing but the check, the book's store, the throttle
// and the sign-up limit, which take their threads in turn.
PasswordResult run_check(PasswordCheck& check);

}  // namespace board
