// Accounts: who may log on, with which keys, on which terminal. A password is
// kept only as a salted yescrypt hash from the system's libcrypt.
//
// The accounts file is text the operator reads and "board user" writes, one
// account a line, '#' comments:
//   NAME:HASH:KEYS:TERMINAL
// HASH is "!" for an account that has no password (see locked_hash).
// KEYS is a comma-separated list (may be empty); TERMINAL is "ask" (the
// caller chooses at each logon) or a terminal name (cp437, utf8,
// cp437-noansi, utf8-noansi).
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "board/terminal/terminal.h"

namespace board {

inline constexpr size_t max_name_length = 20;
inline constexpr size_t max_key_length = 15;  // what the module's key options hold
inline constexpr size_t min_password_length = 8;
inline constexpr size_t max_password_length = 254;  // what the line editor holds

// The hash of an account that has no password: it logs on only at the
// board's own console and batch mode, never over telnet.
inline constexpr std::string_view locked_hash = "!";

struct Account {
  std::string name;
  std::string hash;  // "$y$...", or locked_hash
  std::vector<std::string> keys;
  std::optional<TerminalType> terminal;  // none: asked at each logon
};

// The rules, each an error text when broken.
std::optional<std::string> check_name(
    std::string_view name);  // a letter, then letters, digits, . _ -
std::optional<std::string> check_key(std::string_view key);  // printable, no blank, ':' or ','
std::optional<std::string> check_password(std::string_view password);

// "K1,K2" into keys; "" is none.
std::optional<std::string> parse_keys(std::string_view list, std::vector<std::string>& keys);
std::string join_keys(const std::vector<std::string>& keys);

// A new salted yescrypt hash of the password into hash; an error if libcrypt
// fails.
std::optional<std::string> hash_password(std::string_view password, std::string& hash);
// Whether the password is the one hashed; the hashes are compared in
// constant time.
bool password_matches(std::string_view password, const std::string& hash);

class Accounts {
 public:
  // The accounts in a file's text; an error names the file and the line.
  static std::variant<Accounts, std::string> parse(std::string_view text, const std::string& file);
  std::string format() const;

  // Names are matched ignoring case.
  const Account* find(std::string_view name) const;
  Account* find(std::string_view name);
  std::optional<std::string> add(Account account);
  bool remove(std::string_view name);
  const std::vector<Account>& all() const { return accounts_; }

 private:
  std::vector<Account> accounts_;
};

// Where the accounts live when no --accounts FILE is given.
std::string default_accounts_path(const std::string& config_dir);

// Reads the accounts file; a missing file is an error.
std::variant<Accounts, std::string> load_accounts(const std::string& path);

// Changes the accounts file under an exclusive lock, so that two operators'
// changes do not undo each other: reads it (a missing file is empty), lets
// change edit the accounts (an error leaves the file as it was), and replaces
// the file at once with the result, readable by its owner only.
std::optional<std::string> update_accounts(
    const std::string& path, const std::function<std::optional<std::string>(Accounts&)>& change);

// The accounts as a running board sees them: the file is read again when it
// has changed, so that "board user" takes effect at the next logon.
class AccountBook {
 public:
  static std::variant<AccountBook, std::string> open(const std::string& path);

  // What a password typed for a name is checked against: the account and its
  // hash; or, for a name with no account or a locked one, no account and a
  // decoy hash, which costs the same work, so that the answer takes as long.
  // A logon succeeds only with an account whose hash the password matches.
  struct Challenge {
    std::optional<Account> account;
    std::string hash;
  };
  Challenge challenge(std::string_view name) const;
  // Reads the file again if it changed; on an error the accounts stay as they
  // were and the error is returned.
  std::optional<std::string> refresh();

 private:
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const Stamp& o) const;
  };
  static std::optional<Stamp> stamp_of(const std::string& path);

  std::string path_;
  Accounts accounts_;
  std::optional<Stamp> stamp_;  // of the file last read; none if it was missing
  std::string decoy_hash_;      // checked against when the name has no account
};

}  // namespace board
