// The libpq connection of an accounts database on a PostgreSQL server, named
// by a postgresql:// URI (libpq's connection string; the password from the
// URI or PGPASSFILE, never shown). Blocking calls: the board runs them on its
// worker pool, never on the event loop.
#pragma once

#include <memory>
#include <string>

#include "board/accounts/sql.h"

namespace board {

// Whether an --accounts value names a PostgreSQL database rather than a file.
bool is_postgres_uri(const std::string& accounts_value);

class PostgresConnection : public SqlConnection {
 public:
  // An error names the server (host and port) and says what libpq said.
  static Result<std::unique_ptr<PostgresConnection>> open(const std::string& uri);
  ~PostgresConnection() override;

  Result<std::vector<Row>> run(const char* sql, std::initializer_list<Param> params) override;
  Status script(const char* sql) override;
  bool unique_violated() const override { return unique_violated_; }
  bool lost() const override;
  Status reconnect() override;
  const std::string& where() const override { return where_; }

 private:
  struct State;
  explicit PostgresConnection(std::unique_ptr<State> state);
  Error failure(const std::string& what, const void* result);
  std::unique_ptr<State> state_;
  std::string where_;
  bool unique_violated_ = false;
};

}  // namespace board
