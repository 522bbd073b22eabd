// The SQLite connection of an accounts database: one per store in a process,
// made through SQLite itself (never a descriptor of our own on its file, whose
// close would drop the locks SQLite holds), with a busy timeout so that a
// serving board and "board user" wait a moment for each other's lock.
#pragma once

#include <memory>
#include <string>

#include "board/accounts/sql.h"

namespace board {

class SqliteConnection : public SqlConnection {
 public:
  enum class Access : uint8_t { read_only, read_write, create };
  // create: made when missing, mode 0600 before anything is written.
  static Result<std::unique_ptr<SqliteConnection>> open(const std::string& path, Access access);
  ~SqliteConnection() override;

  Result<std::vector<Row>> run(const char* sql, std::initializer_list<Param> params) override;
  Status script(const char* sql) override;
  bool unique_violated() const override;
  bool lost() const override { return false; }
  Status reconnect() override { return {}; }
  const std::string& where() const override;

  // Whether open() made the file.
  bool made() const;

 private:
  struct State;
  explicit SqliteConnection(std::unique_ptr<State> state);
  Error failure(const std::string& what) const;
  std::unique_ptr<State> state_;
};

}  // namespace board
