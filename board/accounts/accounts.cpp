#include "board/accounts/accounts.h"

#include <crypt.h>
#include <fcntl.h>
#include <string.h>  // explicit_bzero
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace board {

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view name) {
  std::string low(name);
  for (char& c : low) c = lower(c);
  return low;
}

// libcrypt's work area holds what it derived from the password: cleared
// before it is freed.
struct CryptArea {
  crypt_data data{};
  ~CryptArea() { explicit_bzero(&data, sizeof data); }
};

// The hash of password under setting (a salt, or a whole hash to check
// against); empty if libcrypt refuses.
std::string run_crypt(std::string_view password, const char* setting) {
  const Secret phrase(password);
  auto area = std::make_unique<CryptArea>();
  const char* hashed = crypt_rn(phrase.c_str(), setting, &area->data, sizeof area->data);
  return hashed == nullptr ? std::string() : std::string(hashed);
}

bool constant_time_equal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

std::string at(const std::string& file, int line) {
  return file + ":" + std::to_string(line) + ": ";
}

std::optional<std::string> check_hash(std::string_view hash) {
  if (hash == locked_hash) return std::nullopt;
  if (hash.substr(0, 3) != "$y$") return "not a yescrypt hash (\"$y$...\") nor \"!\" for none";
  for (const char c : hash) {
    if (c <= ' ' || c > '~') return "a hash holds only printable characters";
  }
  return std::nullopt;
}

std::string system_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

std::optional<std::string> read_all(int fd, const std::string& path, std::string& text) {
  char buffer[4096];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return std::nullopt;
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error("cannot read", path);
    }
    text.append(buffer, static_cast<size_t>(n));
  }
}

// One account from its four fields, as the text format and the database hold
// them; an error says which rule a field breaks.
std::optional<std::string> account_of(std::string_view name, std::string_view hash,
                                      std::string_view keys, std::string_view terminal,
                                      Account& account) {
  if (auto error = check_name(name)) return error;
  if (auto error = check_hash(hash)) return error;
  account.name = name;
  account.hash = hash;
  if (auto error = parse_keys(keys, account.keys)) return error;
  account.terminal.reset();
  if (terminal != "ask") {
    account.terminal = terminal_from_name(terminal);
    if (!account.terminal) {
      return "unknown terminal '" + std::string(terminal) +
             "' (ask, cp437, utf8, cp437-noansi, utf8-noansi)";
    }
  }
  return std::nullopt;
}

std::string terminal_field(const Account& a) {
  return a.terminal ? terminal_name(*a.terminal) : std::string("ask");
}

// The text of a file; none if it does not exist.
Result<std::optional<std::string>> read_text_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error{system_error("cannot open accounts file", path), {}, 0};
  }
  std::string text;
  auto error = read_all(fd, path, text);
  close(fd);
  if (error) return Error{*error, {}, 0};
  return std::optional<std::string>(std::move(text));
}

bool exists(const std::string& path) {
  struct stat s {};
  return stat(path.c_str(), &s) == 0;
}

// The schema this board writes. A newer board raises the version and moves
// an older database on from what it finds; this one refuses a newer one.
constexpr int64_t schema_version = 3;
// What version 2 added to version 1: the SSH keys (ssh_keys.cpp), migrated
// in place.
constexpr const char* ssh_keys_schema =
    "CREATE TABLE ssh_keys ("
    "  account TEXT NOT NULL COLLATE NOCASE,"
    "  type TEXT NOT NULL,"         // ssh-ed25519, ecdsa-sha2-nistp256, ssh-rsa, ...
    "  blob TEXT NOT NULL,"         // the key, base64, as OpenSSH writes it
    "  fingerprint TEXT NOT NULL,"  // SHA256:...
    "  comment TEXT NOT NULL,"
    "  UNIQUE (account, fingerprint)"
    ");"
    // The accounts that log on over SSH with a key only, never a password.
    "CREATE TABLE ssh_keys_only (account TEXT PRIMARY KEY COLLATE NOCASE);";
// Version 3: sign-ups, counted per source as failures are.
constexpr const char* sign_up_schema =
    "CREATE TABLE sign_ups (source TEXT NOT NULL, at INTEGER NOT NULL);"
    "CREATE INDEX sign_ups_by_source ON sign_ups (source);";
constexpr const char* schema =
    // Names compare ignoring ASCII case, as callers type them.
    "CREATE TABLE accounts ("
    "  name TEXT NOT NULL UNIQUE COLLATE NOCASE,"
    "  hash TEXT NOT NULL,"
    "  keys TEXT NOT NULL,"     // K1,K2
    "  terminal TEXT NOT NULL"  // ask, or a terminal name
    ");"
    // The logon throttle's memory, so that a restart does not lift a refusal.
    "CREATE TABLE logon_failures (source TEXT NOT NULL, at INTEGER NOT NULL);"
    "CREATE INDEX logon_failures_by_source ON logon_failures (source);"
    "CREATE TABLE refused_sources (source TEXT PRIMARY KEY, until INTEGER NOT NULL);";

constexpr const char* select_all = "SELECT name, hash, keys, terminal FROM accounts ORDER BY rowid";
constexpr const char* select_one = "SELECT name, hash, keys, terminal FROM accounts WHERE name = ?";
constexpr const char* insert_one =
    "INSERT INTO accounts (name, hash, keys, terminal) VALUES (?, ?, ?, ?)";

Result<int64_t> user_version(Database& db) {
  auto q = db.query("PRAGMA user_version");
  if (!q) return q.error();
  auto row = q->step();
  if (!row) return row.error();
  return *row ? q->number(0) : 0;
}

Status check_version(int64_t version, const std::string& db_path) {
  if (version <= schema_version) return {};
  return Error{"made by a newer board (schema " + std::to_string(version) + "; this one knows " +
                   std::to_string(schema_version) + ")",
               db_path, 0};
}

// The account of a row of select_all or select_one.
Result<Account> row_account(const Query& q, const std::string& db_path) {
  Account account;
  if (auto error = account_of(q.text(0), q.text(1), q.text(2), q.text(3), account)) {
    return Error{"account '" + std::string(q.text(0)) + "': " + *error, db_path, 0};
  }
  return account;
}

Result<Accounts> read_rows(Database& db) {
  auto q = db.query(select_all);
  if (!q) return q.error();
  Accounts accounts;
  while (true) {
    auto row = q->step();
    if (!row) return row.error();
    if (!*row) return accounts;
    auto account = row_account(*q, db.path());
    if (!account) return account.error();
    if (auto error = accounts.add(std::move(*account))) return Error{*error, db.path(), 0};
  }
}

Status insert_account(Database& db, const Account& a) {
  auto q = db.query(insert_one);
  if (!q) return q.error();
  q->bind(a.name).bind(a.hash).bind(join_keys(a.keys)).bind(terminal_field(a));
  if (auto s = q->run(); !s) {
    if (db.unique_violated()) {
      return Error{"an account named '" + a.name + "' exists", {}, 0};
    }
    return s;
  }
  return {};
}

// Made on first use: the schema, and the accounts of the text file beside,
// if there is one, all in one transaction, so that a kill leaves either no
// schema (and the next use imports again) or all of it.
Status make_schema(Database& db, const std::string& text_path, std::string& notice) {
  auto transaction = Transaction::begin(db);
  if (!transaction) return transaction.error();
  auto version = user_version(db);  // again, under the lock: another may have made it
  if (!version) return version.error();
  if (*version != 0) return {};
  if (auto s = db.exec(schema); !s) return s;
  if (auto s = db.exec(ssh_keys_schema); !s) return s;
  if (auto s = db.exec(sign_up_schema); !s) return s;
  if (auto s = db.exec("PRAGMA user_version = 3"); !s) return s;  // schema_version
  auto text = read_text_file(text_path);
  if (!text) return text.error();
  if (*text) {
    auto parsed = Accounts::parse(**text, text_path);
    if (auto* error = std::get_if<std::string>(&parsed)) return Error{*error, {}, 0};
    const Accounts& accounts = std::get<Accounts>(parsed);
    for (const Account& a : accounts.all()) {
      if (auto s = insert_account(db, a); !s) return s;
    }
    const size_t n = accounts.all().size();
    notice = "imported " + std::to_string(n) + (n == 1 ? " account" : " accounts") + " from " +
             text_path + " into " + db.path() + " (the file is kept as it was)";
  }
  return transaction->commit();
}

// An older database moved on to this schema in one transaction: a kill
// leaves it as it was or all of it moved.
Status migrate(Database& db) {
  auto transaction = Transaction::begin(db);
  if (!transaction) return transaction.error();
  auto version = user_version(db);  // again, under the lock: another may have moved it
  if (!version) return version.error();
  if (*version == 1) {
    if (auto s = db.exec(ssh_keys_schema); !s) return s;
    if (auto s = db.exec("PRAGMA user_version = 2"); !s) return s;
    *version = 2;
  }
  if (*version == 2) {
    if (auto s = db.exec(sign_up_schema); !s) return s;
    if (auto s = db.exec("PRAGMA user_version = 3"); !s) return s;
  }
  return transaction->commit();
}

}  // namespace

std::optional<std::string> check_name(std::string_view name) {
  if (name.empty() || name.size() > max_name_length || !is_letter(name.front())) {
    return "a name has 1 to " + std::to_string(max_name_length) +
           " characters and begins with a letter: '" + std::string(name) + "'";
  }
  for (const char c : name) {
    if (!is_letter(c) && !is_digit(c) && c != '.' && c != '_' && c != '-') {
      return "a name holds only letters, digits, '.', '_' and '-': '" + std::string(name) + "'";
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_key(std::string_view key) {
  if (key.empty() || key.size() > max_key_length) {
    return "a key has 1 to " + std::to_string(max_key_length) + " characters: '" +
           std::string(key) + "'";
  }
  for (const char c : key) {
    if (c <= ' ' || c > '~' || c == ':' || c == ',') {
      return "a key holds only printable characters other than ':' and ',': '" + std::string(key) +
             "'";
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_password(std::string_view password) {
  if (password.size() < min_password_length || password.size() > max_password_length) {
    return "a password has " + std::to_string(min_password_length) + " to " +
           std::to_string(max_password_length) + " characters";
  }
  for (const char c : password) {
    // The line editor drops control characters: such a password could not be typed.
    const auto b = static_cast<unsigned char>(c);
    if (b < ' ' || b == 127) return "a password holds no control characters";
  }
  return std::nullopt;
}

std::optional<std::string> parse_keys(std::string_view list, std::vector<std::string>& keys) {
  keys.clear();
  if (list.empty()) return std::nullopt;
  while (true) {
    const size_t comma = list.find(',');
    const std::string_view key = list.substr(0, comma);
    if (auto error = check_key(key)) return error;
    keys.emplace_back(key);
    if (comma == std::string_view::npos) return std::nullopt;
    list.remove_prefix(comma + 1);
  }
}

std::string join_keys(const std::vector<std::string>& keys) {
  std::string list;
  for (const std::string& key : keys) {
    if (!list.empty()) list += ',';
    list += key;
  }
  return list;
}

std::optional<std::string> hash_password(std::string_view password, std::string& hash) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) == nullptr) {
    return std::string("cannot make a salt: ") + std::strerror(errno);
  }
  hash = run_crypt(password, salt);
  if (hash.empty()) return std::string("cannot hash the password: ") + std::strerror(errno);
  return std::nullopt;
}

bool password_matches(std::string_view password, const std::string& hash) {
  return constant_time_equal(run_crypt(password, hash.c_str()), hash);
}

std::variant<Accounts, std::string> Accounts::parse(std::string_view text,
                                                    const std::string& file) {
  Accounts accounts;
  int line_no = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;

    std::string_view fields[4];
    size_t count = 0;
    for (std::string_view rest = line;; ++count) {
      const size_t colon = rest.find(':');
      if (count < 4) fields[count] = rest.substr(0, colon);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (count != 3) return at(file, line_no) + "expected NAME:HASH:KEYS:TERMINAL";
    Account account;
    if (auto error = account_of(fields[0], fields[1], fields[2], fields[3], account)) {
      return at(file, line_no) + *error;
    }
    if (auto error = accounts.add(std::move(account))) return at(file, line_no) + *error;
  }
  return accounts;
}

std::string Accounts::format() const {
  std::string text = "# The board's accounts, written by \"board user\": NAME:HASH:KEYS:TERMINAL\n";
  for (const Account& a : accounts_) {
    text += a.name + ":" + a.hash + ":" + join_keys(a.keys) + ":" + terminal_field(a) + "\n";
  }
  return text;
}

const Account* Accounts::find(std::string_view name) const {
  const auto it = index_.find(lowered(name));
  return it == index_.end() ? nullptr : &accounts_[it->second];
}

Account* Accounts::find(std::string_view name) {
  return const_cast<Account*>(static_cast<const Accounts*>(this)->find(name));
}

std::optional<std::string> Accounts::add(Account account) {
  if (auto error = check_name(account.name)) return error;
  if (!index_.emplace(lowered(account.name), accounts_.size()).second) {
    return "an account named '" + account.name + "' exists";
  }
  accounts_.push_back(std::move(account));
  return std::nullopt;
}

bool Accounts::remove(std::string_view name) {
  const auto it = index_.find(lowered(name));
  if (it == index_.end()) return false;
  accounts_.erase(accounts_.begin() + static_cast<std::ptrdiff_t>(it->second));
  index_.clear();
  for (size_t i = 0; i < accounts_.size(); ++i) index_.emplace(lowered(accounts_[i].name), i);
  return true;
}

std::string default_accounts_path(const std::string& config_dir) {
  return config_dir + "/accounts.db";
}

std::string accounts_database_path(const std::string& path) {
  return path.ends_with(".db") ? path : path + ".db";
}

std::string accounts_text_path(const std::string& path) {
  return path.ends_with(".db") ? path.substr(0, path.size() - 3) : path;
}

Result<Database> open_accounts_database(const std::string& path, std::string& notice) {
  const std::string db_path = accounts_database_path(path);
  // Made here with the owner's permissions only; SQLite gives its -wal and
  // -shm files the same. Only when it is not there: closing a descriptor of
  // the file would drop every POSIX lock this process holds on it, those of
  // a connection already open included (the board's book, when the
  // throttle opens its own), and the next "board user" to finish would then
  // take itself for the last connection and delete the write-ahead log under
  // the board, which would read a stale database from then on.
  if (!exists(db_path)) {
    const int fd = ::open(db_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Error{system_error("cannot open accounts database", db_path), {}, 0};
    close(fd);
  }
  auto db = Database::open(db_path, Database::Access::read_write);
  if (!db) return db.error();
  {
    auto mode = db->query("PRAGMA journal_mode = WAL");
    if (!mode) return mode.error();
    auto row = mode->step();
    if (!row) return row.error();
    if (!*row || mode->text(0) != "wal") {
      return Error{"cannot use write-ahead logging: journal mode " + std::string(mode->text(0)),
                   db_path, 0};
    }
  }
  auto version = user_version(*db);
  if (!version) return version.error();
  if (*version == 0) {
    if (auto s = make_schema(*db, accounts_text_path(path), notice); !s) return s.error();
  } else if (auto s = check_version(*version, db_path); !s) {
    return s.error();
  } else if (*version < schema_version) {
    if (auto moved = migrate(*db); !moved) return moved.error();
  }
  return db;
}

Result<AccountStore> AccountStore::open(const std::string& path) {
  std::string notice;
  auto db = open_accounts_database(path, notice);
  if (!db) return db.error();
  AccountStore store(std::move(*db));
  store.notice_ = std::move(notice);
  return store;
}

Result<std::optional<Account>> AccountStore::find(std::string_view name) {
  auto q = db_.query(select_one);
  if (!q) return q.error();
  q->bind(name);
  auto row = q->step();
  if (!row) return row.error();
  if (!*row) return std::optional<Account>();
  auto account = row_account(*q, db_.path());
  if (!account) return account.error();
  return std::optional<Account>(std::move(*account));
}

Result<Accounts> AccountStore::all() { return read_rows(db_); }

Status AccountStore::add(const Account& account) {
  if (auto error = check_name(account.name)) return Error{*error, {}, 0};
  if (auto error = check_hash(account.hash)) return Error{*error, {}, 0};
  return insert_account(db_, account);
}

Status AccountStore::change(std::string_view name, const std::function<void(Account&)>& edit) {
  auto transaction = Transaction::begin(db_);
  if (!transaction) return transaction.error();
  auto found = find(name);
  if (!found) return found.error();
  if (!*found) return Error{"no account '" + std::string(name) + "' in " + db_.path(), {}, 0};
  Account account = std::move(**found);
  const std::string kept = account.name;
  edit(account);
  auto q = db_.query("UPDATE accounts SET hash = ?, keys = ?, terminal = ? WHERE name = ?");
  if (!q) return q.error();
  q->bind(account.hash).bind(join_keys(account.keys)).bind(terminal_field(account)).bind(kept);
  if (auto s = q->run(); !s) return s;
  return transaction->commit();
}

Status AccountStore::remove(std::string_view name) {
  auto transaction = Transaction::begin(db_);
  if (!transaction) return transaction.error();
  auto q = db_.query("DELETE FROM accounts WHERE name = ?");
  if (!q) return q.error();
  q->bind(name);
  if (auto s = q->run(); !s) return s;
  if (db_.changes() == 0)
    return Error{"no account '" + std::string(name) + "' in " + db_.path(), {}, 0};
  if (auto s = forget_ssh(name); !s) return s;
  return transaction->commit();
}

Status AccountStore::update(const std::function<std::optional<std::string>(Accounts&)>& change) {
  auto transaction = Transaction::begin(db_);
  if (!transaction) return transaction.error();
  auto before = all();
  if (!before) return before.error();
  Accounts after = *before;
  if (auto error = change(after)) return Error{*error, {}, 0};
  for (const Account& a : before->all()) {
    if (after.find(a.name) != nullptr) continue;
    auto q = db_.query("DELETE FROM accounts WHERE name = ?");
    if (!q) return q.error();
    q->bind(a.name);
    if (auto s = q->run(); !s) return s;
    if (auto s = forget_ssh(a.name); !s) return s;
  }
  for (const Account& a : after.all()) {
    if (auto error = check_hash(a.hash)) return Error{"account '" + a.name + "': " + *error, {}, 0};
    // An account that stays keeps its place; its name may change case.
    auto q = db_.query(
        "INSERT INTO accounts (name, hash, keys, terminal) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (name) DO UPDATE SET name = excluded.name, hash = excluded.hash, "
        "keys = excluded.keys, terminal = excluded.terminal");
    if (!q) return q.error();
    q->bind(a.name).bind(a.hash).bind(join_keys(a.keys)).bind(terminal_field(a));
    if (auto s = q->run(); !s) return s;
  }
  return transaction->commit();
}

std::variant<Accounts, std::string> load_accounts(const std::string& path) {
  const std::string db_path = accounts_database_path(path);
  if (exists(db_path)) {
    auto db = Database::open(db_path, Database::Access::read_only);
    if (!db) return db.error().message();
    auto version = user_version(*db);
    if (!version) return version.error().message();
    if (auto s = check_version(*version, db_path); !s) return s.error().message();
    if (*version != 0) {
      auto accounts = read_rows(*db);
      if (!accounts) return accounts.error().message();
      return std::move(*accounts);
    }
    // Made, but not yet with its schema: as if it were not there.
  }
  const std::string text_path = accounts_text_path(path);
  auto text = read_text_file(text_path);
  if (!text) return text.error().message();
  if (!*text) return "cannot open accounts database " + db_path + ": " + std::strerror(ENOENT);
  return Accounts::parse(**text, text_path);
}

Result<std::string> export_accounts(const std::string& path) {
  auto loaded = load_accounts(path);
  if (auto* error = std::get_if<std::string>(&loaded)) return Error{*error, {}, 0};
  return std::get<Accounts>(loaded).format();
}

std::optional<std::string> update_accounts(
    const std::string& path, const std::function<std::optional<std::string>(Accounts&)>& change) {
  auto store = AccountStore::open(path);
  if (!store) return store.error().message();
  if (auto s = store->update(change); !s) return s.error().message();
  return std::nullopt;
}

std::variant<AccountBook, std::string> AccountBook::open(const std::string& path) {
  auto store = AccountStore::open(path);
  if (!store) return store.error().message();
  AccountBook book(std::move(*store));
  if (auto error = hash_password("no account has this password", book.decoy_hash_)) return *error;
  return book;
}

Result<bool> AccountBook::exists(std::string_view name) {
  auto found = store_.find(name);
  if (!found) return found.error();
  return found->has_value();
}

AccountBook::Challenge AccountBook::challenge(std::string_view name, bool over_ssh) {
  Challenge decoy{std::nullopt, decoy_hash_, std::nullopt};
  // A name no account can have is not looked for.
  if (check_name(name)) return decoy;
  auto found = store_.find(name);
  if (!found) {
    decoy.error = found.error();
    return decoy;
  }
  // A locked account costs the same work as a name without one.
  if (!*found || (*found)->hash == locked_hash) return decoy;
  if (over_ssh) {
    auto allowed = store_.ssh_password_allowed(name);
    if (!allowed) decoy.error = allowed.error();
    if (!allowed || !*allowed) return decoy;
  }
  std::string hash = (*found)->hash;
  return {std::move(*found), std::move(hash), std::nullopt};
}

}  // namespace board
