#include "board/accounts/database.h"

#include <sqlite3.h>

#include <functional>
#include <map>
#include <utility>

namespace board {

namespace {

// How long a statement waits for another connection's lock before it fails:
// "board user" holds one only for a few statements.
constexpr int busy_timeout_ms = 5000;

struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

}  // namespace

struct Database::State {
  sqlite3* db = nullptr;
  std::string path;
  // Keyed by the text of the statement, always a literal of the program.
  std::map<std::string, std::unique_ptr<sqlite3_stmt, Finalize>, std::less<>> statements;
  ~State() {
    statements.clear();
    if (db != nullptr) sqlite3_close(db);
  }
};

Query::~Query() {
  if (statement_ == nullptr) return;
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

Query::Query(Query&& other) noexcept
    : db_(other.db_),
      statement_(std::exchange(other.statement_, nullptr)),
      next_(other.next_),
      bind_error_(other.bind_error_) {}

Query& Query::bind(std::string_view text) {
  const int rc = sqlite3_bind_text(statement_, next_++, text.data(), static_cast<int>(text.size()),
                                   SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Query& Query::bind(int64_t number) {
  const int rc = sqlite3_bind_int64(statement_, next_++, number);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Result<bool> Query::step() {
  if (bind_error_ != 0) {
    return Error{std::string("cannot bind a parameter: ") + sqlite3_errstr(bind_error_),
                 db_->path(), 0};
  }
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return db_->failure("cannot run a statement");
}

Status Query::run() {
  while (true) {
    auto row = step();
    if (!row) return row.error();
    if (!*row) return {};
  }
}

std::string_view Query::text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (p == nullptr) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(statement_, column))};
}

int64_t Query::number(int column) const { return sqlite3_column_int64(statement_, column); }

Database::Database(std::unique_ptr<State> state) : state_(std::move(state)) {}
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

Result<Database> Database::open(const std::string& path, Access access) {
  auto state = std::make_unique<State>();
  state->path = path;
  const int flags = (access == Access::read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                    SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &state->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    const char* why = state->db != nullptr ? sqlite3_errmsg(state->db) : sqlite3_errstr(rc);
    return Error{std::string("cannot open the accounts database: ") + why, path, 0};
  }
  sqlite3_extended_result_codes(state->db, 1);
  sqlite3_busy_timeout(state->db, busy_timeout_ms);
  return Database(std::move(state));
}

Result<Query> Database::query(const char* sql) {
  auto it = state_->statements.find(std::string_view(sql));
  if (it == state_->statements.end()) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(state_->db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
        SQLITE_OK) {
      return failure("cannot prepare a statement");
    }
    it = state_->statements.emplace(sql, statement).first;
  }
  return Query(*this, it->second.get());
}

Status Database::exec(const char* sql) {
  if (sqlite3_exec(state_->db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return failure("cannot run a statement");
  }
  return {};
}

Error Database::failure(const std::string& what) const {
  const int code = sqlite3_extended_errcode(state_->db);
  if ((code & 0xff) == SQLITE_NOTADB) {
    return Error{"not an accounts database (" + std::string(sqlite3_errmsg(state_->db)) + ")",
                 state_->path, 0};
  }
  return Error{what + ": " + sqlite3_errmsg(state_->db), state_->path, 0};
}

bool Database::unique_violated() const {
  return sqlite3_extended_errcode(state_->db) == SQLITE_CONSTRAINT_UNIQUE;
}
int64_t Database::changes() const { return sqlite3_changes64(state_->db); }
const std::string& Database::path() const { return state_->path; }

Result<Transaction> Transaction::begin(Database& db) {
  if (auto s = db.exec("BEGIN IMMEDIATE"); !s) return s.error();
  return Transaction(db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
  Database* db = std::exchange(db_, nullptr);
  if (auto s = db->exec("COMMIT"); !s) {
    (void)db->exec("ROLLBACK");
    return s;
  }
  return {};
}

}  // namespace board
