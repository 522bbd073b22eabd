// The accounts database: one SQLite connection, its statements prepared once
// and run with bound parameters only (no SQL is ever built from input), and
// transactions that either happen whole or not at all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "board/core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace board {

class Database;

// One run of a prepared statement: parameters bound in order, rows stepped,
// and the statement reset when it ends, which releases what it holds.
class Query {
 public:
  Query(Database& db, sqlite3_stmt* statement) : db_(&db), statement_(statement) {}
  ~Query();
  Query(Query&& other) noexcept;
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  Query& operator=(Query&&) = delete;

  Query& bind(std::string_view text);
  Query& bind(int64_t number);
  // True with a row to read, false when done.
  Result<bool> step();
  // Steps through to the end.
  Status run();
  std::string_view text(int column) const;
  int64_t number(int column) const;

 private:
  Database* db_;
  sqlite3_stmt* statement_;
  int next_ = 1;
  int bind_error_ = 0;  // the first failed bind, reported by the step
};

class Database {
 public:
  enum class Access : uint8_t { read_only, read_write };

  // The connection to an existing file, with a busy timeout, so that the
  // board and "board user" wait a moment for each other instead of failing.
  static Result<Database> open(const std::string& path, Access access);
  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  // A statement of the program's own text, prepared at its first use.
  Result<Query> query(const char* sql);
  // Statements of the program's own text that take no parameters.
  Status exec(const char* sql);
  // What failed, with SQLite's reason, the database named.
  Error failure(const std::string& what) const;
  // Whether the last failure was a row that would repeat a unique column.
  bool unique_violated() const;
  int64_t changes() const;
  const std::string& path() const;

 private:
  struct State;
  explicit Database(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// BEGIN IMMEDIATE: the write lock is taken at the start, so that a change
// read and written in one transaction never meets another writer's change
// halfway. Rolled back unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db);
  Transaction(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_;
};

}  // namespace board
