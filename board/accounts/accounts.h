// Accounts: who may log on, with which keys, on which terminal, and the
// rules they keep. A password is kept only as a salted yescrypt hash from the
// system's libcrypt. Where they are kept is the store's (store.h): by default
// the SQLite database <config>/accounts.db, the accounts path given with
// ".db" added (or as given when it ends in ".db").
//
// The text format, which an accounts file of an earlier board holds and
// "board user export" writes, is one account a line, '#' comments:
//   NAME:HASH:KEYS:TERMINAL
// HASH is "!" for an account that has no password (see locked_hash).
// KEYS is a comma-separated list (may be empty); TERMINAL is "ask" (the
// caller chooses at each logon) or a terminal name (cp437, utf8,
// cp437-noansi, utf8-noansi). Such a file at the accounts path without
// ".db" is imported once, when the database is made, and left as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "board/accounts/secret.h"
#include "board/core/error.h"
#include "board/terminal/terminal.h"

namespace board {

inline constexpr size_t max_name_length = 20;
inline constexpr size_t max_key_length = 15;  // what the module's key options hold
inline constexpr size_t min_password_length = 8;
inline constexpr size_t max_password_length = 254;  // what the line editor holds
static_assert(secret_capacity > max_password_length, "a password too long must show as such");

// The hash of an account that has no password: it logs on only at the
// board's own console and batch mode, never over telnet.
inline constexpr std::string_view locked_hash = "!";

struct Account {
  std::string name;
  std::string hash;  // "$y$...", or locked_hash
  std::vector<std::string> keys;
  std::optional<TerminalType> terminal;  // none: asked at each logon
};

// An SSH public key an account logs on with, as OpenSSH writes it on a line
// ("TYPE BLOB COMMENT"), and its SHA256 fingerprint.
struct SshKey {
  std::string type;         // ssh-ed25519, ecdsa-sha2-nistp256, ssh-rsa, ...
  std::string blob;         // base64
  std::string fingerprint;  // SHA256:...
  std::string comment;
  bool operator==(const SshKey&) const = default;
};

// The rules, each an error that says which when broken.
Status check_name(std::string_view name);  // a letter, then letters, digits, . _ -
Status check_key(std::string_view key);    // printable, no blank, ':' or ','
Status check_password(std::string_view password);

// The keys of "K1,K2"; "" is none.
Result<std::vector<std::string>> parse_keys(std::string_view list);
std::string join_keys(const std::vector<std::string>& keys);

// A new salted yescrypt hash of the password; an error if libcrypt fails.
Result<std::string> hash_password(std::string_view password);
// Whether the password is the one hashed; the hashes are compared in
// constant time.
bool password_matches(std::string_view password, const std::string& hash);

// A set of accounts in memory, in the order they were added; names are
// matched ignoring ASCII case, through an index, so that a file of many
// thousands is read in linear time.
class Accounts {
 public:
  // The accounts in a file's text; an error names the file and the line.
  static Result<Accounts> parse(std::string_view text, const std::string& file);
  std::string format() const;

  const Account* find(std::string_view name) const;
  Account* find(std::string_view name);
  Status add(Account account);
  bool remove(std::string_view name);
  const std::vector<Account>& all() const { return accounts_; }

 private:
  std::vector<Account> accounts_;
  std::unordered_map<std::string, size_t> index_;  // lower-case name to position
};

// The accounts path of a configuration folder: its database.
std::string default_accounts_path(const std::string& config_dir);
// The database an accounts path names, and the text file imported into it.
std::string accounts_database_path(const std::string& path);
std::string accounts_text_path(const std::string& path);

// One account from its four fields, as the text format and the stores hold
// them; an error says which rule a field breaks.
Result<Account> account_from_fields(std::string_view name, std::string_view hash,
                                    std::string_view keys, std::string_view terminal);
// An error unless hash is a yescrypt hash or locked_hash.
Status check_hash(std::string_view hash);
// "ask", or the name of the terminal the account keeps.
std::string terminal_field(const Account& account);
// The largest accounts file in the text format read: a few hundred thousand
// accounts.
inline constexpr size_t max_accounts_file = size_t{256} * 1024 * 1024;
// The text of an accounts file in the text format; none if there is no file.
Result<std::optional<std::string>> read_accounts_text(const std::string& path);

}  // namespace board
