// The accounts store: every query and change of the accounts, their SSH keys and the throttle's
// counts, on SQLite or PostgreSQL.
#include "board/accounts/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "board/accounts/database.h"
#include "board/accounts/postgres.h"
#include "board/accounts/schema.h"

namespace board {

namespace {

using Row = SqlConnection::Row;

// A transaction on a connection, rolled back unless committed.
class Transaction {
 public:
  // Sends nothing yet: until begin() succeeds open_ stays false, and destroying the object leaves
  // the connection alone.
  explicit Transaction(SqlConnection& c) : c_(c) {}
  // Covers every early return between begin() and commit(). The result is dropped because a
  // destructor has nobody to report to, and a lost connection is rolled back by the server anyway.
  ~Transaction() {
    if (open_) (void)c_.script("ROLLBACK");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Status begin(const char* sql) {
    if (auto s = c_.script(sql); !s) return s;
    // Set only after the statement succeeded, so a failed begin is not followed by a ROLLBACK with
    // no transaction to end.
    open_ = true;
    return {};
  }
  Status commit() {
    // Cleared first, so that the destructor sends no second ROLLBACK whichever way the commit
    // goes.
    open_ = false;
    // A failed COMMIT can leave an SQLite transaction open, for instance when the database is
    // busy. Without the rollback the next BEGIN on this connection would be refused.
    if (auto s = c_.script("COMMIT"); !s) {
      (void)c_.script("ROLLBACK");
      return s;
    }
    return {};
  }

 private:
  SqlConnection& c_;
  bool open_ = false;
};

// The statements both kinds of database take as they are.
constexpr const char* insert_account =
    "INSERT INTO accounts (name, hash, keys, terminal) VALUES ($1, $2, $3, $4)";
// The name is only matched, not set: an account keeps the spelling it was added with.
constexpr const char* update_account =
    "UPDATE accounts SET hash = $1, keys = $2, terminal = $3 WHERE lower(name) = lower($4)";
// RETURNING gives back a row for each one deleted. SqlConnection has no count of changed rows, so
// an empty result is how remove() learns that there was no such account; delete_key below does the
// same with RETURNING 1.
constexpr const char* delete_account =
    "DELETE FROM accounts WHERE lower(name) = lower($1) RETURNING name";
constexpr const char* delete_accounts = "DELETE FROM accounts";
constexpr const char* insert_key =
    "INSERT INTO ssh_keys (account, type, blob, fingerprint, comment) VALUES ($1, $2, $3, $4, $5)";
constexpr const char* holds_key =
    "SELECT 1 FROM ssh_keys WHERE lower(account) = lower($1) AND fingerprint = $2";
constexpr const char* delete_key =
    "DELETE FROM ssh_keys WHERE lower(account) = lower($1) AND fingerprint = $2 RETURNING 1";
constexpr const char* delete_keys_of = "DELETE FROM ssh_keys WHERE lower(account) = lower($1)";
constexpr const char* delete_keys = "DELETE FROM ssh_keys";
// Those of accounts no longer there, after the accounts were rewritten.
constexpr const char* delete_stray_keys =
    "DELETE FROM ssh_keys WHERE lower(account) NOT IN (SELECT lower(name) FROM accounts)";
// The conflict clause lets an account be marked twice without an error, and without a unique
// violation that would abort a PostgreSQL transaction.
constexpr const char* insert_keys_only =
    "INSERT INTO ssh_keys_only (account) VALUES ($1) ON CONFLICT DO NOTHING";
constexpr const char* is_keys_only = "SELECT 1 FROM ssh_keys_only WHERE lower(account) = lower($1)";
constexpr const char* delete_keys_only_of =
    "DELETE FROM ssh_keys_only WHERE lower(account) = lower($1)";
constexpr const char* delete_keys_only = "DELETE FROM ssh_keys_only";
constexpr const char* delete_stray_keys_only =
    "DELETE FROM ssh_keys_only WHERE lower(account) NOT IN (SELECT lower(name) FROM accounts)";
constexpr const char* select_keys_only = "SELECT account FROM ssh_keys_only ORDER BY account";
// A count whose window is over starts again; the statement decides, so that
// two boards counting at once each add theirs.
constexpr const char* count_one =
    "INSERT INTO failure_counts (kind, subject, failures, since) VALUES ($1, $2, 1, $3) "
    "ON CONFLICT (kind, subject) DO UPDATE SET "
    "failures = CASE WHEN failure_counts.since <= $4 THEN 1 ELSE failure_counts.failures + 1 END, "
    "since = CASE WHEN failure_counts.since <= $4 THEN excluded.since ELSE failure_counts.since "
    "END "
    "RETURNING failures";
// The strict comparison is the counterpart of the <= in count_one: a count that began exactly at
// the window's start is over in both.
constexpr const char* select_count =
    "SELECT failures FROM failure_counts WHERE kind = $1 AND subject = $2 AND since > $3";
constexpr const char* select_counts_of =
    "SELECT kind, subject, failures, since FROM failure_counts WHERE kind = $1 AND since > $2";
// Without a conflict clause, unlike count_one: replace() runs it on a table it has just emptied,
// and a pair of kind and subject given twice is an error there if the table keeps them unique.
constexpr const char* insert_count =
    "INSERT INTO failure_counts (kind, subject, failures, since) VALUES ($1, $2, $3, $4)";
constexpr const char* select_counts =
    "SELECT kind, subject, failures, since FROM failure_counts ORDER BY kind, subject";
constexpr const char* delete_counts = "DELETE FROM failure_counts";
// Clears only counts of kind 'address'; those of other kinds for the same subject, such as
// sign-ups, stay.
constexpr const char* forget_address =
    "DELETE FROM failure_counts WHERE kind = 'address' AND subject = $1";
constexpr const char* prune_counts = "DELETE FROM failure_counts WHERE since <= $1";
// The newest refusal wins, even when its end is earlier than the one held.
constexpr const char* refuse_one =
    "INSERT INTO refused_sources (source, until) VALUES ($1, $2) "
    "ON CONFLICT (source) DO UPDATE SET until = excluded.until";
constexpr const char* select_refusals =
    "SELECT source, until FROM refused_sources WHERE until > $1 ORDER BY source";
constexpr const char* select_all_refusals =
    "SELECT source, until FROM refused_sources ORDER BY source";
constexpr const char* delete_refusals = "DELETE FROM refused_sources";
constexpr const char* prune_refusals = "DELETE FROM refused_sources WHERE until <= $1";

std::string plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// What differs between the two databases. The methods below run these strings without asking which
// database they are on; a null pointer means that the step is not needed there.
struct AccountStore::Dialect {
  const char* begin;            // a transaction that takes the write lock at its start
  const char* begin_read;       // one that reads a single snapshot of everything
  const char* lock_accounts;    // inside it, before every account is rewritten; none if begin did
  const char* migration_lock;   // inside it, before the version is read again; none if begin did
  const char* select_all;       // name, hash, keys, terminal, in the order added
  const char* select_one;       // the same of the account named $1, ignoring case
  const char* lock_one;         // the same, the row locked for the transaction
  const char* select_keys;      // an account's keys, $1 its name, in the order added
  const char* select_all_keys;  // account, type, blob, fingerprint, comment
  const Schema& schema;
};

namespace {

// The initialisers follow the order of the fields, so a string added or moved in Dialect has to be
// added or moved here and in postgres_dialect alike. BEGIN IMMEDIATE already keeps other writers
// out, which is why both locks are null and lock_one is the plain select.
const AccountStore::Dialect sqlite_dialect{
    "BEGIN IMMEDIATE",
    "BEGIN",
    nullptr,
    nullptr,
    "SELECT name, hash, keys, terminal FROM accounts ORDER BY rowid",
    "SELECT name, hash, keys, terminal FROM accounts WHERE lower(name) = lower($1)",
    "SELECT name, hash, keys, terminal FROM accounts WHERE lower(name) = lower($1)",
    "SELECT type, blob, fingerprint, comment FROM ssh_keys WHERE lower(account) = lower($1) "
    "ORDER BY rowid",
    "SELECT account, type, blob, fingerprint, comment FROM ssh_keys ORDER BY rowid",
    sqlite_schema};

// The number is the board's own, for its advisory lock: two boards starting
// on one new database make its schema once.
const AccountStore::Dialect postgres_dialect{
    "BEGIN",
    "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY",
    "LOCK TABLE accounts IN SHARE ROW EXCLUSIVE MODE",
    "SELECT pg_advisory_xact_lock(7357211)",
    "SELECT name, hash, keys, terminal FROM accounts ORDER BY id",
    "SELECT name, hash, keys, terminal FROM accounts WHERE lower(name) = lower($1)",
    "SELECT name, hash, keys, terminal FROM accounts WHERE lower(name) = lower($1) FOR UPDATE",
    "SELECT type, blob, fingerprint, comment FROM ssh_keys WHERE lower(account) = lower($1) "
    "ORDER BY id",
    "SELECT account, type, blob, fingerprint, comment FROM ssh_keys ORDER BY id",
    postgres_schema};

// The row must hold name, hash, keys and terminal in that order, as select_all, select_one and
// lock_one return them. A field that does not parse gives an error naming the account and the
// database.
Result<Account> row_account(const Row& row, const std::string& where) {
  Result<Account> account = account_from_fields(row[0], row[1], row[2], row[3]);
  if (!account) return Error{"account '" + row[0] + "': " + account.error().what, where, 0};
  return account;
}

// Reads errno, so nothing that may change it can come between the failed call and this one.
std::string system_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// The lock a serving board holds on a file beside the database, so that a
// second one is refused whatever its status socket. A file of its own: a
// lock on the database file would be SQLite's, and closing a descriptor of
// ours on it would drop them.
Result<int> take_serving_lock(const std::string& db_path) {
  // For a database at /srv/accounts.db the lock is on /srv/accounts.db.lock. The file is not
  // removed afterwards, and a leftover one does no harm, because the lock goes with the open
  // descriptor and not with the file's existence.
  const std::string path = db_path + ".lock";
  // O_CLOEXEC keeps a program started by the board from inheriting the descriptor and holding the
  // lock after the board has ended. O_NOFOLLOW makes the open fail if the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error{system_error("cannot open the lock file", path)};
  // LOCK_NB makes a second board fail at once instead of waiting for the first to stop.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept because close() may overwrite errno, which both the test and the message below depend
    // on.
    const int why = errno;
    ::close(fd);
    if (why == EWOULDBLOCK) {
      return Error{"another board is serving these accounts (it holds " + path + ")", db_path, 0};
    }
    errno = why;
    return Error{system_error("cannot lock", path)};
  }
  // The descriptor passes to the caller, and the lock lasts until it is closed.
  return fd;
}

// SQLite's quick check of the file, as an error naming the first problem.
Status quick_check(SqlConnection& c) {
  auto check = c.run("PRAGMA quick_check", {});
  if (!check) return Error{"fails its integrity check: " + check.error().what, c.where(), 0};
  if (check->empty() || check->front().front() != "ok") {
    const std::string first = check->empty() ? "no answer" : check->front().front();
    return Error{"fails its integrity check (" + first +
                     "); restore it from a copy, or move it away and import the accounts "
                     "from \"board user export\" output",
                 c.where(), 0};
  }
  return {};
}

}  // namespace

// Checks without creating or changing anything: the file is opened read-only. A PostgreSQL address
// passes unchecked, since there is no file to look at.
Status check_accounts_file(const std::string& accounts_value) {
  if (is_postgres_uri(accounts_value)) return {};
  const std::string db_path = accounts_database_path(accounts_value);
  struct stat s {};
  // A database not made yet is no error here; open() creates it.
  if (stat(db_path.c_str(), &s) != 0) return {};
  auto c = SqliteConnection::open(db_path, SqliteConnection::Access::read_only);
  if (!c) return c.error();
  return quick_check(**c);
}

AccountStore::AccountStore(std::unique_ptr<SqlConnection> connection, const Dialect& dialect)
    : connection_(std::move(connection)), dialect_(dialect) {}

// The connection is closed before the lock is given up, so a second board cannot start serving
// while this one still has the database open.
AccountStore::~AccountStore() {
  connection_.reset();
  if (serving_lock_ >= 0) ::close(serving_lock_);
}

const std::string& AccountStore::where() const { return connection_->where(); }

// PostgreSQL needs only the connection and the schema. For SQLite the order matters: serving lock,
// open, integrity check, schema version, journal mode, then migration, so that each check comes
// before the writes that depend on it.
Result<std::shared_ptr<AccountStore>> AccountStore::open(const std::string& accounts_value,
                                                         Use use) {
  if (is_postgres_uri(accounts_value)) {
    auto c = PostgresConnection::open(accounts_value);
    if (!c) return c.error();
    std::shared_ptr<AccountStore> store(new AccountStore(std::move(*c), postgres_dialect));
    if (auto s = store->bring_up_to_date(use, {}); !s) return s.error();
    return store;
  }
  const std::string db_path = accounts_database_path(accounts_value);
  int lock = -1;
  if (use == Use::serve) {
    // Taken before the database is opened, so a second serving board is turned away without
    // touching it. Other uses take no lock and can run beside the serving board.
    auto taken = take_serving_lock(db_path);
    if (!taken) return taken.error();
    lock = *taken;
  }
  auto c = SqliteConnection::open(db_path, SqliteConnection::Access::create);
  if (!c) {
    // No store owns the descriptor yet, so it is closed by hand here. Once serving_lock_ is set
    // below, the destructor does it on every later error.
    if (lock >= 0) ::close(lock);
    return c.error();
  }
  // The reference stays valid after the move on the next line, because only the owning pointer
  // moves and not the connection it points to.
  SqliteConnection& sqlite = **c;
  std::shared_ptr<AccountStore> store(new AccountStore(std::move(*c), sqlite_dialect));
  store->serving_lock_ = lock;
  // Only for serving, and only for a file that was there before: one just made has nothing to
  // check.
  if (use == Use::serve && !sqlite.made()) {
    if (auto s = quick_check(sqlite); !s) return s.error();
  }
  // Read before anything is written, so that a file of another schema is
  // left exactly as it was.
  auto version = sqlite_schema.version(sqlite);
  if (!version) return version.error();
  if (*version > static_cast<int64_t>(sqlite_schema.latest)) {
    return newer_schema(*version, sqlite_schema.latest, db_path);
  }
  // Write-ahead logging, so that "board user" writes while the board reads.
  auto mode = sqlite.run("PRAGMA journal_mode = WAL", {});
  // SQLite answers with the mode now in force and does not fail when it cannot change it, so the
  // answer has to be compared with "wal".
  if (!mode) return mode.error();
  if (mode->empty() || mode->front().front() != "wal") {
    return Error{"cannot use write-ahead logging", db_path, 0};
  }
  if (auto s = store->bring_up_to_date(use, accounts_text_path(accounts_value)); !s)
    return s.error();
  return store;
}

// Made or moved on in one transaction, so that a kill leaves the schema as
// it was or as it is to be: on first use with the accounts of the text file
// beside an SQLite file, if there is one.
Status AccountStore::bring_up_to_date(Use use, const std::string& text_path) {
  // Called by open() before anyone else has the store, so it uses the connection directly and not
  // through guarded().
  SqlConnection& c = *connection_;
  auto before = dialect_.schema.version(c);
  if (!before) return before.error();
  const auto latest = static_cast<int64_t>(dialect_.schema.latest);
  const auto newer = [&](int64_t v) { return newer_schema(v, dialect_.schema.latest, c.where()); };
  if (*before > latest) return newer(*before);
  // The usual start ends here, without a transaction or a lock.
  if (*before == latest) {
    if (use == Use::migrate) notice_ = "the schema of " + c.where() + " is up to date";
    return {};
  }
  Transaction t(c);
  if (auto s = t.begin(dialect_.begin); !s) return s;
  if (dialect_.migration_lock != nullptr) {
    // The advisory lock belongs to the transaction, so PostgreSQL releases it at commit or
    // rollback. A second board waits on this line until the first one's schema is in place.
    if (auto r = c.run(dialect_.migration_lock, {}); !r) return r.error();
  }
  auto version = dialect_.schema.version(c);  // again, under the lock: another may have moved it
  if (!version) return version.error();
  if (*version > latest) return newer(*version);
  // Entry v takes the schema from version v to v + 1. From version 1 with latest 3, migrations[1]
  // and then migrations[2] are run; from 0, all are run in order.
  for (auto v = static_cast<size_t>(*version); v < dialect_.schema.latest; ++v) {
    if (auto s = c.script(dialect_.schema.migrations[v]); !s) return s;
  }
  // Only a schema made just now takes in the text file, so accounts deleted later do not come back
  // from it at the next start. PostgreSQL passes an empty path and imports nothing.
  if (*version == 0 && !text_path.empty()) {
    auto text = read_accounts_text(text_path);
    if (!text) return text.error();
    // A missing text file is no error, and the store starts without accounts. One that cannot be
    // parsed fails the whole transaction, so the next start tries the import again.
    if (*text) {
      auto parsed = Accounts::parse(**text, text_path);
      if (!parsed) return parsed.error();
      const Accounts& accounts = *parsed;
      if (auto s = write_accounts(accounts); !s) return s;
      notice_ = "imported " + plural(accounts.all().size(), "account", "accounts") + " from " +
                text_path + " into " + c.where() + " (the file is kept as it was)";
    }
  }
  if (auto s = t.commit(); !s) return s;
  std::string moved;
  if (*version != 0) {
    moved = "the schema of " + c.where() + " moved from version " + std::to_string(*version) +
            " to " + std::to_string(latest);
  } else if (use == Use::migrate) {
    moved = "made the schema of " + c.where() + " (version " + std::to_string(latest) + ")";
  }
  // After a first import under Use::migrate both messages apply and are joined with a semicolon.
  if (!moved.empty()) notice_ = notice_.empty() ? moved : notice_ + "; " + moved;
  return {};
}

// Every call on the connection: refused at once while a lost server's next
// try is not due, and telling the operator when it went and when it is back.
template <class F>
auto AccountStore::guarded(F work) -> decltype(work()) {
  // Held for the whole call, reconnecting included, so calls from several threads use the
  // connection one after another. The work passed in must therefore use the unlocked helpers and
  // not the public methods.
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  // Callers get the error at once instead of each waiting for a connection attempt. The first call
  // after next_try_ is the one that tries again.
  if (down_ && now < next_try_) {
    return Error{"the accounts database " + where() + " is unreachable"};
  }
  const auto attempt = [&]() -> decltype(work()) {
    if (connection_->lost()) {
      if (auto s = connection_->reconnect(); !s) return s.error();
    }
    return work();
  };
  // The work may run twice, from its first statement, so it must not rely on anything its first
  // run left behind in memory. While the database counts as down there is just one try.
  auto result = attempt();
  // A server restarted since the last call: what failed was rolled back
  // with the old connection, so it is tried once more on a new one.
  if (!result && connection_->lost() && !down_) result = attempt();
  // Only a lost connection counts as an outage. An ordinary error, such as a repeated name, goes
  // to the caller and leaves the health state to the code below.
  if (!result && connection_->lost()) {
    // The first failure records the time and the message, and later ones only lengthen the delay,
    // so the operator is told once per outage.
    if (!down_) {
      down_ = true;
      down_since_ = now;
      retry_delay_ = std::chrono::milliseconds(250);
      health_ = "the accounts database is unreachable; logons are refused until it is back (" +
                result.error().message() + ")";
    } else {
      // The delay doubles from 250 ms to 500 ms, 1 s, 2 s, 4 s, 8 s and 16 s; the next doubling
      // would give 32 s and is held at 30 s.
      retry_delay_ =
          std::min<std::chrono::milliseconds>(retry_delay_ * 2, std::chrono::seconds(30));
    }
    next_try_ = now + retry_delay_;
    return result;
  }
  // Reached with the connection in place, even if the work itself failed: an answer from the
  // database, good or bad, ends the outage. The length is cut to whole seconds, so one of 900 ms
  // reads as 0 s.
  if (down_) {
    down_ = false;
    const auto gone = std::chrono::duration_cast<std::chrono::seconds>(now - down_since_);
    health_ = "the accounts database " + where() + " is back after " +
              std::to_string(gone.count()) + " s";
  }
  return result;
}

bool AccountStore::down() {
  std::lock_guard lock(mutex_);
  return down_;
}

// Hands over the message and clears it, so each is reported once. There is room for one only: if
// the database goes and returns between two calls, only the return is told.
std::optional<std::string> AccountStore::health_change() {
  std::lock_guard lock(mutex_);
  return std::exchange(health_, std::nullopt);
}

// For callers that hold the lock already. The statement is passed in so that change() can lock the
// row while find() only reads it. No account is an empty optional, not an error.
Result<std::optional<Account>> AccountStore::find_unlocked(std::string_view name, const char* sql) {
  auto rows = connection_->run(sql, {name});
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<Account>();
  auto account = row_account(rows->front(), where());
  if (!account) return account.error();
  return std::optional<Account>(std::move(*account));
}

Result<std::optional<Account>> AccountStore::find(std::string_view name) {
  return guarded([&] { return find_unlocked(name, dialect_.select_one); });
}

// Fails as a whole at the first row that does not parse or that Accounts::add turns down, so a
// caller such as update() cannot write back a list with accounts missing.
Result<Accounts> AccountStore::all_unlocked() {
  auto rows = connection_->run(dialect_.select_all, {});
  if (!rows) return rows.error();
  Accounts accounts;
  for (const Row& row : *rows) {
    auto account = row_account(row, where());
    if (!account) return account.error();
    if (Status added = accounts.add(std::move(*account)); !added) {
      return Error{added.error().what, where(), 0};
    }
  }
  return accounts;
}

Result<Accounts> AccountStore::all() {
  return guarded([&] { return all_unlocked(); });
}

// Adds to what the table holds and begins no transaction, so a caller writing several accounts
// needs one around it, or an error halfway would leave the earlier ones behind.
Status AccountStore::write_accounts(const Accounts& accounts) {
  for (const Account& a : accounts.all()) {
    if (Status good = check_name(a.name); !good) return good;
    if (Status good = check_hash(a.hash); !good) {
      return Error{"account '" + a.name + "': " + good.error().what};
    }
    auto done =
        connection_->run(insert_account, {a.name, a.hash, join_keys(a.keys), terminal_field(a)});
    if (!done) {
      // Asked before any other statement runs, because it speaks of the last failure only.
      if (connection_->unique_violated()) {
        return Error{"an account named '" + a.name + "' exists"};
      }
      return done.error();
    }
  }
  return {};
}

// Goes through an Accounts of one, so the account meets the same checks as those of a whole list.
// It is a single INSERT, which needs no transaction of its own.
Status AccountStore::add(const Account& account) {
  return guarded([&]() -> Status {
    Accounts one;
    if (Status added = one.add(account); !added) return added;
    return write_accounts(one);
  });
}

// The read, the edit and the write are one transaction with the row locked, so two changes to one
// account at the same time cannot overwrite each other. The edit may be called a second time, on
// an account read afresh, if the connection is lost meanwhile.
Status AccountStore::change(std::string_view name, const std::function<void(Account&)>& edit) {
  return guarded([&]() -> Status {
    Transaction t(*connection_);
    if (auto s = t.begin(dialect_.begin); !s) return s;
    auto found = find_unlocked(name, dialect_.lock_one);
    if (!found) return found.error();
    if (!*found) return Error{"no account '" + std::string(name) + "' in " + where()};
    Account account = std::move(**found);
    // The update finds the row by the name it was read with, so a name altered by edit is neither
    // looked for nor stored.
    const std::string kept = account.name;
    edit(account);
    if (Status good = check_hash(account.hash); !good) return good;
    auto done = connection_->run(
        update_account, {account.hash, join_keys(account.keys), terminal_field(account), kept});
    if (!done) return done.error();
    return t.commit();
  });
}

// The keys and the keys-only mark go with the account in one transaction; left behind, they would
// belong to the next account added under that name.
Status AccountStore::remove(std::string_view name) {
  return guarded([&]() -> Status {
    Transaction t(*connection_);
    if (auto s = t.begin(dialect_.begin); !s) return s;
    auto done = connection_->run(delete_account, {name});
    if (!done) return done.error();
    if (done->empty()) return Error{"no account '" + std::string(name) + "' in " + where()};
    for (const char* sql : {delete_keys_of, delete_keys_only_of}) {
      if (auto r = connection_->run(sql, {name}); !r) return r.error();
    }
    return t.commit();
  });
}

// Gives the name as stored, so that asking for "ann" finds "Ann" and the rows written for it carry
// "Ann". Callers hold the lock already.
Result<std::string> AccountStore::existing(std::string_view name) {
  auto found = find_unlocked(name, dialect_.select_one);
  if (!found) return found.error();
  if (!*found) return Error{"no account '" + std::string(name) + "' in " + where()};
  return (*found)->name;
}

// Looks up the account and inserts in one transaction, storing the key under the account's own
// spelling of the name and not the caller's.
Status AccountStore::add_ssh_key(std::string_view name, const SshKey& key) {
  return guarded([&]() -> Status {
    Transaction t(*connection_);
    if (auto s = t.begin(dialect_.begin); !s) return s;
    auto kept = existing(name);
    if (!kept) return kept.error();
    auto done =
        connection_->run(insert_key, {*kept, key.type, key.blob, key.fingerprint, key.comment});
    if (!done) {
      if (connection_->unique_violated()) {
        return Error{"the account '" + std::string(name) + "' holds the key " + key.fingerprint +
                     " already"};
      }
      return done.error();
    }
    return t.commit();
  });
}

// The lookup comes first so that an unknown name is an error, while an account without keys gives
// an empty list.
Result<std::vector<SshKey>> AccountStore::ssh_keys(std::string_view name) {
  return guarded([&]() -> Result<std::vector<SshKey>> {
    auto kept = existing(name);
    if (!kept) return kept.error();
    auto rows = connection_->run(dialect_.select_keys, {name});
    if (!rows) return rows.error();
    std::vector<SshKey> keys;
    for (const Row& row : *rows) keys.push_back({row[0], row[1], row[2], row[3]});
    return keys;
  });
}

// Only the delete writes, so there is no transaction. The lookup before it serves to tell a
// missing account from a missing key in the message.
Status AccountStore::remove_ssh_key(std::string_view name, std::string_view fingerprint) {
  return guarded([&]() -> Status {
    auto kept = existing(name);
    if (!kept) return kept.error();
    auto done = connection_->run(delete_key, {name, fingerprint});
    if (!done) return done.error();
    if (done->empty()) {
      return Error{"the account '" + std::string(name) + "' holds no key " +
                   std::string(fingerprint)};
    }
    return {};
  });
}

// One query and no account lookup: an unknown name, a key not held and a key of another account
// all give false.
Result<bool> AccountStore::holds_ssh_key(std::string_view name, std::string_view fingerprint) {
  return guarded([&]() -> Result<bool> {
    auto rows = connection_->run(holds_key, {name, fingerprint});
    if (!rows) return rows.error();
    return !rows->empty();
  });
}

// The table lists the accounts that take keys only, so allowing passwords removes the row and
// forbidding them adds it. Doing either twice succeeds and changes nothing.
Status AccountStore::set_ssh_password(std::string_view name, bool allowed) {
  return guarded([&]() -> Status {
    Transaction t(*connection_);
    if (auto s = t.begin(dialect_.begin); !s) return s;
    auto kept = existing(name);
    if (!kept) return kept.error();
    auto done = allowed ? connection_->run(delete_keys_only_of, {*kept})
                        : connection_->run(insert_keys_only, {*kept});
    if (!done) return done.error();
    return t.commit();
  });
}

// True when there is no row, which includes names without an account; callers that care must look
// the account up themselves.
Result<bool> AccountStore::ssh_password_allowed(std::string_view name) {
  return guarded([&]() -> Result<bool> {
    auto rows = connection_->run(is_keys_only, {name});
    if (!rows) return rows.error();
    return rows->empty();
  });
}

// Reads all accounts, lets change edit them in memory, then empties the table and writes them back
// in one transaction. An error from change or from a check rolls everything back. As in change(),
// the function may be called again on a fresh list after a lost connection.
Status AccountStore::update(const std::function<Status(Accounts&)>& change) {
  return guarded([&]() -> Status {
    Transaction t(*connection_);
    if (auto s = t.begin(dialect_.begin); !s) return s;
    if (dialect_.lock_accounts != nullptr) {
      // Must come before the read: another board's write between the read and the delete would
      // otherwise be lost. In PostgreSQL this mode holds up other writers and lets plain reads go
      // on.
      if (auto r = connection_->run(dialect_.lock_accounts, {}); !r) return r.error();
    }
    auto accounts = all_unlocked();
    if (!accounts) return accounts.error();
    if (Status changed = change(*accounts); !changed) return changed;
    if (auto r = connection_->run(delete_accounts, {}); !r) return r.error();
    // Rows go in by the list's order, so ordering by rowid or id returns the accounts in that
    // order afterwards.
    if (auto s = write_accounts(*accounts); !s) return s;
    // Run after the rewrite, when the table holds the final names. Accounts that stayed keep their
    // keys, and those removed or renamed lose theirs.
    for (const char* sql : {delete_stray_keys, delete_stray_keys_only}) {
      if (auto r = connection_->run(sql, {}); !r) return r.error();
    }
    return t.commit();
  });
}

// Times are in seconds. With now 1000 and a window of 600, window_start is 400: a count of 2 begun
// at 401 becomes 3 and keeps its start, while one begun at 400 is over and starts again at 1 with
// 1000 as its start. The new count is returned.
Result<int64_t> AccountStore::count_failure(std::string_view kind, std::string_view subject,
                                            int64_t now, int64_t window_start) {
  return guarded([&]() -> Result<int64_t> {
    auto rows = connection_->run(count_one, {kind, subject, now, window_start});
    if (!rows) return rows.error();
    return rows->empty() ? 0 : sql_number(rows->front().front());
  });
}

// Gives the counts of one kind whose window is still running, with their starts, so that a caller
// such as SignUpLimit::open() can fill its memory after a restart.
Result<std::vector<FailureCount>> AccountStore::counts(std::string_view kind,
                                                       int64_t window_start) {
  return guarded([&]() -> Result<std::vector<FailureCount>> {
    auto rows = connection_->run(select_counts_of, {kind, window_start});
    if (!rows) return rows.error();
    std::vector<FailureCount> counts;
    for (const Row& row : *rows)
      counts.push_back({row[0], row[1], sql_number(row[2]), sql_number(row[3])});
    return counts;
  });
}

// Reads without counting: a subject with no row, or one whose window is over, gives 0.
Result<int64_t> AccountStore::failures(std::string_view kind, std::string_view subject,
                                       int64_t window_start) {
  return guarded([&]() -> Result<int64_t> {
    auto rows = connection_->run(select_count, {kind, subject, window_start});
    if (!rows) return rows.error();
    return rows->empty() ? 0 : sql_number(rows->front().front());
  });
}

// The refusal takes the place of the counts that led to it, in one transaction. Once it ends, the
// source's address count begins from nothing instead of at the old number.
Status AccountStore::refuse(std::string_view source, int64_t until) {
  return guarded([&]() -> Status {
    Transaction t(*connection_);
    if (auto s = t.begin(dialect_.begin); !s) return s;
    if (auto r = connection_->run(refuse_one, {source, until}); !r) return r.error();
    if (auto r = connection_->run(forget_address, {source}); !r) return r.error();
    return t.commit();
  });
}

Result<std::vector<Refusal>> AccountStore::refusals(int64_t now) {
  return guarded([&]() -> Result<std::vector<Refusal>> {
    auto rows = connection_->run(select_refusals, {now});
    if (!rows) return rows.error();
    std::vector<Refusal> refusals;
    for (const Row& row : *rows) refusals.push_back({row[0], sql_number(row[1])});
    return refusals;
  });
}

// The two limits differ: counts go by when they began, refusals by when they end. Each delete
// stands alone and removes only rows already out of date, so stopping between them does no harm,
// and a later call finishes the job.
Status AccountStore::prune(int64_t now, int64_t horizon) {
  return guarded([&]() -> Status {
    if (auto r = connection_->run(prune_counts, {horizon}); !r) return r.error();
    if (auto r = connection_->run(prune_refusals, {now}); !r) return r.error();
    return {};
  });
}

Result<StoreContents> AccountStore::contents() {
  return guarded([&]() -> Result<StoreContents> {
    StoreContents contents;
    Transaction t(*connection_);
    // All five tables are read from one snapshot, so a key cannot appear here without its account
    // because another board removed one between two queries.
    if (auto s = t.begin(dialect_.begin_read); !s) return s.error();
    auto accounts = all_unlocked();
    if (!accounts) return accounts.error();
    contents.accounts = std::move(*accounts);
    auto keys = connection_->run(dialect_.select_all_keys, {});
    if (!keys) return keys.error();
    for (const Row& row : *keys)
      contents.keys.push_back({row[0], {row[1], row[2], row[3], row[4]}});
    auto keys_only = connection_->run(select_keys_only, {});
    if (!keys_only) return keys_only.error();
    for (const Row& row : *keys_only) contents.keys_only.push_back(row[0]);
    auto counts = connection_->run(select_counts, {});
    if (!counts) return counts.error();
    for (const Row& row : *counts) {
      contents.counts.push_back({row[0], row[1], sql_number(row[2]), sql_number(row[3])});
    }
    auto refusals = connection_->run(select_all_refusals, {});
    if (!refusals) return refusals.error();
    for (const Row& row : *refusals) contents.refusals.push_back({row[0], sql_number(row[1])});
    // Nothing was written, but the read transaction has to end before the connection can begin
    // another.
    if (auto s = t.commit(); !s) return s.error();
    return contents;
  });
}

// Puts the given contents in place of everything held, in one transaction: an error at any row
// leaves the store as it was.
Status AccountStore::replace(const StoreContents& contents, bool over_accounts) {
  return guarded([&]() -> Status {
    Transaction t(*connection_);
    if (auto s = t.begin(dialect_.begin); !s) return s;
    if (dialect_.lock_accounts != nullptr) {
      if (auto r = connection_->run(dialect_.lock_accounts, {}); !r) return r.error();
    }
    // Only accounts stand in the way. A store without any may still hold counts or refusals, and
    // these are replaced without asking.
    if (!over_accounts) {
      auto held = all_unlocked();
      if (!held) return held.error();
      if (!held->all().empty()) {
        return Error{"holds " + plural(held->all().size(), "account", "accounts") +
                         " already (--replace replaces everything it holds)",
                     where(), 0};
      }
    }
    for (const char* sql :
         {delete_accounts, delete_keys, delete_keys_only, delete_counts, delete_refusals}) {
      if (auto r = connection_->run(sql, {}); !r) return r.error();
    }
    // The accounts pass the same checks of name and hash as in add(), so contents with a malformed
    // one are turned down as a whole.
    if (auto s = write_accounts(contents.accounts); !s) return s;
    // Keys are inserted in the order given, which becomes the order they are listed in, as it does
    // for the accounts.
    for (const AccountKey& k : contents.keys) {
      auto r = connection_->run(
          insert_key, {k.account, k.key.type, k.key.blob, k.key.fingerprint, k.key.comment});
      if (!r) return r.error();
    }
    for (const std::string& account : contents.keys_only) {
      if (auto r = connection_->run(insert_keys_only, {account}); !r) return r.error();
    }
    for (const FailureCount& f : contents.counts) {
      auto r = connection_->run(insert_count, {f.kind, f.subject, f.failures, f.since});
      if (!r) return r.error();
    }
    for (const Refusal& r : contents.refusals) {
      if (auto done = connection_->run(refuse_one, {r.source, r.until}); !done) {
        return done.error();
      }
    }
    return t.commit();
  });
}

// Reads the accounts without opening a full store where it can. For SQLite there is no serving
// lock, no migration and no import, so it works beside a running board and changes nothing.
Result<Accounts> load_accounts(const std::string& accounts_value) {
  if (!is_postgres_uri(accounts_value)) {
    const std::string db_path = accounts_database_path(accounts_value);
    struct stat s {};
    if (stat(db_path.c_str(), &s) != 0) {
      // No database yet: the text file it would import, read as it stands.
      const std::string text_path = accounts_text_path(accounts_value);
      auto text = read_accounts_text(text_path);
      if (!text) return text.error();
      if (!*text) {
        // With neither a database nor a text file the error names the database. ENOENT is given
        // outright, since errno may have changed since stat() failed.
        return Error{"cannot open accounts database " + db_path + ": " + std::strerror(ENOENT)};
      }
      return Accounts::parse(**text, text_path);
    }
    // Read as it is, without a change: a database made but without its
    // schema yet holds no accounts.
    auto c = SqliteConnection::open(db_path, SqliteConnection::Access::read_only);
    if (!c) return c.error();
    auto version = sqlite_schema.version(**c);
    if (!version) return version.error();
    if (*version > static_cast<int64_t>(sqlite_schema.latest)) {
      return newer_schema(*version, sqlite_schema.latest, db_path);
    }
    // Before its first migration the database has no accounts table, and the select below would
    // fail.
    if (*version == 0) return Accounts();
    // Uses the current column list even on an older schema that has not been moved on yet, since
    // nothing is migrated here.
    auto rows = (*c)->run(sqlite_dialect.select_all, {});
    if (!rows) return rows.error();
    Accounts accounts;
    for (const Row& row : *rows) {
      auto account = row_account(row, db_path);
      if (!account) return account.error();
      if (Status added = accounts.add(std::move(*account)); !added) return added.error();
    }
    return accounts;
  }
  // PostgreSQL goes through open(), which brings the schema up to date first, so here a read can
  // change the database.
  auto store = AccountStore::open(accounts_value);
  if (!store) return store.error();
  return (*store)->all();
}

// Formats the accounts only; keys, counts and refusals are not part of the text. contents() is
// what gathers those too.
Result<std::string> export_accounts(const std::string& accounts_value) {
  auto loaded = load_accounts(accounts_value);
  if (!loaded) return loaded.error();
  return loaded->format();
}

// Opens a store for this one call and closes it on return. An error from change comes back to the
// caller with the accounts left as they were.
Status update_accounts(const std::string& accounts_value,
                       const std::function<Status(Accounts&)>& change) {
  auto store = AccountStore::open(accounts_value);
  if (!store) return store.error();
  return (*store)->update(change);
}

}  // namespace board
