// The SQLite connection of an accounts database: opened through SQLite with a busy timeout, its
// statements prepared once.
#include "board/accounts/database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <utility>

namespace board {

namespace {

// How long a statement waits for another connection's lock before it fails:
// "board user" and a serving board each hold one only for a few statements.
constexpr int busy_timeout_ms = 5000;

struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// The statement as SQLite writes numbered parameters: $1 becomes ?1.
std::string sqlite_text(const char* sql) {
  std::string text(sql);
  // SQLite numbers a $1 by where it first appears, not by its digit; ?1 binds by the digit, so
  // "$2, $1" keeps its meaning. A '$' before anything but a digit stays.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '$' && text[i + 1] >= '0' && text[i + 1] <= '9') text[i] = '?';
  }
  return text;
}

}  // namespace

struct SqliteConnection::State {
  sqlite3* db = nullptr;
  std::string path;
  bool made = false;
  // Keyed by the address of the statement's text, always a literal of the
  // program.
  std::map<const char*, std::unique_ptr<sqlite3_stmt, Finalize>> statements;
  ~State() {
    // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
    // ones.
    statements.clear();
    if (db != nullptr) sqlite3_close(db);
  }
};

SqliteConnection::SqliteConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, as unique_ptr needs to delete it.
SqliteConnection::~SqliteConnection() = default;

Result<std::unique_ptr<SqliteConnection>> SqliteConnection::open(const std::string& path,
                                                                 Access access) {
  auto state = std::make_unique<State>();
  state->path = path;
  struct stat s {};
  // Asked before the open, which may itself make the file; afterwards a new database could not be
  // told from an old one.
  const bool existed = stat(path.c_str(), &s) == 0;
  // Without SQLite's own mutex on the connection, callers must not use it from two threads at
  // once.
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (access) {
    case Access::read_only: flags |= SQLITE_OPEN_READONLY; break;
    case Access::read_write: flags |= SQLITE_OPEN_READWRITE; break;
    case Access::create: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
  }
  const int rc = sqlite3_open_v2(path.c_str(), &state->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle, which carries the fuller message and which
    // State closes; it is null when SQLite could not allocate one.
    const char* why = state->db != nullptr ? sqlite3_errmsg(state->db) : sqlite3_errstr(rc);
    return Error{std::string("cannot open the accounts database: ") + why, path, 0};
  }
  if (!existed && access == Access::create) {
    // SQLite has made the file empty; its -wal and -shm files take its mode.
    if (chmod(path.c_str(), 0600) != 0) {
      return Error{
          std::string("cannot make the accounts database private: ") + std::strerror(errno), path,
          0};
    }
    state->made = true;
  }
  sqlite3_extended_result_codes(state->db, 1);
  sqlite3_busy_timeout(state->db, busy_timeout_ms);
  return std::unique_ptr<SqliteConnection>(new SqliteConnection(std::move(state)));
}

Result<std::vector<SqlConnection::Row>> SqliteConnection::run(const char* sql,
                                                              std::initializer_list<Param> params) {
  // The lookup compares addresses, not text, so a statement is prepared at its first run and
  // reused after that. One that fails to prepare is not kept, and the next call tries again.
  auto it = state_->statements.find(sql);
  if (it == state_->statements.end()) {
    const std::string text = sqlite_text(sql);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(state_->db, text.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement,
                           nullptr) != SQLITE_OK) {
      return failure("cannot prepare a statement");
    }
    it = state_->statements.emplace(sql, statement).first;
  }
  sqlite3_stmt* s = it->second.get();
  // Resets the statement on every way out, errors included, so that it holds no lock and is ready
  // for its next run. The returned error is built before this destructor runs, so it still has the
  // message of the failed step.
  struct Reset {
    sqlite3_stmt* s;
    ~Reset() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  } reset{s};
  // SQLite counts parameters from 1, so the first value given goes to $1.
  int n = 1;
  for (const Param& p : params) {
    const int rc = std::holds_alternative<int64_t>(p)
                       ? sqlite3_bind_int64(s, n, std::get<int64_t>(p))
                       : sqlite3_bind_text(s, n, std::get<std::string_view>(p).data(),
                                           static_cast<int>(std::get<std::string_view>(p).size()),
                                           SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return failure("cannot bind a parameter");
    ++n;
  }
  std::vector<Row> rows;
  while (true) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return rows;
    if (rc != SQLITE_ROW) return failure("cannot run a statement");
    Row row;
    const int columns = sqlite3_column_count(s);
    for (int c = 0; c < columns; ++c) {
      // Any column type is read as text, and the length is asked after the conversion, so that it
      // is that of the text. A NULL comes back as an empty string, which callers cannot tell from
      // an empty text.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
      row.emplace_back(p == nullptr
                           ? std::string()
                           : std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, c))));
    }
    rows.push_back(std::move(row));
  }
}

Status SqliteConnection::script(const char* sql) {
  // Runs several statements separated by ';', without parameters or the statement cache; rows they
  // give are dropped.
  if (sqlite3_exec(state_->db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return failure("cannot run a statement");
  }
  return {};
}

Error SqliteConnection::failure(const std::string& what) const {
  const int code = sqlite3_extended_errcode(state_->db);
  // The low byte of an extended code is its primary code, so this matches whatever detail SQLite
  // adds above it.
  if ((code & 0xff) == SQLITE_NOTADB) {
    return Error{"not an accounts database (" + std::string(sqlite3_errmsg(state_->db)) + ")",
                 state_->path, 0};
  }
  return Error{what + ": " + sqlite3_errmsg(state_->db), state_->path, 0};
}

bool SqliteConnection::unique_violated() const {
  // Reads the connection's latest result, so it must be asked right after the run that failed,
  // before another call replaces it. Other constraint failures, such as NOT NULL, have codes of
  // their own and give false.
  const int code = sqlite3_extended_errcode(state_->db);
  return code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

const std::string& SqliteConnection::where() const { return state_->path; }
bool SqliteConnection::made() const { return state_->made; }

}  // namespace board
