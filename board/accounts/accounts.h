// Accounts: who may log on, with which keys, on which terminal. A password is
// kept only as a salted yescrypt hash from the system's libcrypt.
//
// The accounts live in an SQLite database (WAL, so that the running board
// reads while "board user" writes), one row an account; each change is one
// transaction, and the board looks a caller's name up at each logon. The
// database is the accounts path given with ".db" added (or as given when it
// ends in ".db"): by default <config>/accounts.db.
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

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "board/accounts/database.h"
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
// ("TYPE BLOB COMMENT"), and its SHA256 fingerprint. ssh_keys.cpp keeps
// them; board/net/ssh_keys.h reads and checks them.
struct SshKey {
  std::string type;         // ssh-ed25519, ecdsa-sha2-nistp256, ssh-rsa, ...
  std::string blob;         // base64
  std::string fingerprint;  // SHA256:...
  std::string comment;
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

// A set of accounts in memory, in the order they were added; names are
// matched ignoring ASCII case, through an index, so that a file of many
// thousands is read in linear time.
class Accounts {
 public:
  // The accounts in a file's text; an error names the file and the line.
  static std::variant<Accounts, std::string> parse(std::string_view text, const std::string& file);
  std::string format() const;

  const Account* find(std::string_view name) const;
  Account* find(std::string_view name);
  std::optional<std::string> add(Account account);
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

// The connection to the accounts database of an accounts path, made at its
// first use: the file (mode 0600, owner only), write-ahead logging, the
// schema, and the text file beside imported. notice tells of an import.
Result<Database> open_accounts_database(const std::string& path, std::string& notice);

// The accounts database, made (mode 0600, the schema, the text file imported)
// at its first use. Every change is one transaction.
class AccountStore {
 public:
  static Result<AccountStore> open(const std::string& path);

  Result<std::optional<Account>> find(std::string_view name);
  Result<Accounts> all();
  // An error if the name is taken, ignoring case.
  Status add(const Account& account);
  // Edits the account of that name (its name stays); an error if there is none.
  Status change(std::string_view name, const std::function<void(Account&)>& edit);
  // An error if there is no account of that name.
  Status remove(std::string_view name);
  // Reads every account, lets change edit them (an error leaves the database
  // as it was) and writes the result, in one transaction; those that stay
  // keep their place.
  Status update(const std::function<std::optional<std::string>(Accounts&)>& change);

  // The account's SSH keys (ssh_keys.cpp): each an error if there is no
  // such account; adding a key it holds already, or removing one it does
  // not hold, is an error too.
  Status add_ssh_key(std::string_view name, const SshKey& key);
  Result<std::vector<SshKey>> ssh_keys(std::string_view name);
  Status remove_ssh_key(std::string_view name, std::string_view fingerprint);
  Result<bool> holds_ssh_key(std::string_view name, std::string_view fingerprint);
  // Whether the account takes a password over SSH (by default it does).
  Status set_ssh_password(std::string_view name, bool allowed);
  Result<bool> ssh_password_allowed(std::string_view name);

  const std::string& path() const { return db_.path(); }
  // What the operator should hear of the opening: an import, or nothing.
  const std::string& notice() const { return notice_; }

 private:
  explicit AccountStore(Database db) : db_(std::move(db)) {}
  // The SSH keys and settings of an account removed (within its transaction).
  Status forget_ssh(std::string_view name);
  Status must_exist(std::string_view name);
  Database db_;
  std::string notice_;
};

// Reads the accounts without changing anything: from the database, or from
// the text file while there is no database yet; an error if neither is there.
std::variant<Accounts, std::string> load_accounts(const std::string& path);

// The accounts in the text format, for an operator who wants a copy.
Result<std::string> export_accounts(const std::string& path);

// Changes many accounts at once in one transaction, so that two operators'
// changes do not undo each other: reads them all, lets change edit them (an
// error leaves the database as it was) and writes the result.
std::optional<std::string> update_accounts(
    const std::string& path, const std::function<std::optional<std::string>(Accounts&)>& change);

// The accounts as a running board sees them: each logon looks its name up
// in the database, so that a change "board user" makes takes effect at the
// next logon, and nothing is read in full.
class AccountBook {
 public:
  static std::variant<AccountBook, std::string> open(const std::string& path);

  // What a password typed for a name is checked against: the account and its
  // hash; or, for a name with no account or a locked one, no account and a
  // decoy hash, which costs the same work, so that the answer takes as long.
  // A logon succeeds only with an account whose hash the password matches.
  // When the database cannot be read the decoy stands in too, and error says
  // why, for the operator.
  struct Challenge {
    std::optional<Account> account;
    std::string hash;
    std::optional<Error> error;
  };
  // over_ssh: a password typed for an account that refuses one over SSH is
  // checked against the decoy.
  Challenge challenge(std::string_view name, bool over_ssh = false);
  // The account that logs on with the SSH key of that fingerprint under that
  // name, if it holds the key and is not locked; error says why the database
  // could not tell.
  struct KeyHolder {
    std::optional<Account> account;
    std::optional<Error> error;
  };
  KeyHolder key_holder(std::string_view name, std::string_view fingerprint);
  const std::string& notice() const { return store_.notice(); }
  // The account as the database holds it now (none: there is none).
  Result<std::optional<Account>> find(std::string_view name) { return store_.find(name); }
  // The terminal an account keeps for its next logons (none: found at each
  // logon), as its caller chose it on line.
  Status keep_terminal(std::string_view name, std::optional<TerminalType> terminal) {
    return store_.change(name, [&](Account& a) { a.terminal = terminal; });
  }
  // For a sign-up: whether an account of that name exists (ignoring case),
  // and the new account, refused when the name was taken meanwhile.
  Result<bool> exists(std::string_view name);
  Status create(const Account& account) { return store_.add(account); }

 private:
  explicit AccountBook(AccountStore store) : store_(std::move(store)) {}
  AccountStore store_;
  std::string decoy_hash_;  // checked against when the name has no account
};

}  // namespace board
