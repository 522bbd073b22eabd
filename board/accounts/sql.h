// One connection to the database the accounts live in, whatever its kind:
// statements of the program's own text, prepared once and run with bound
// parameters only (no SQL is ever built from input), rows read back as text.
#pragma once

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "board/core/error.h"

namespace board {

class SqlConnection {
 public:
  using Param = std::variant<std::string_view, int64_t>;
  using Row = std::vector<std::string>;  // a NULL reads as ""

  virtual ~SqlConnection() = default;

  // A statement of the program's own text, parameters written $1, $2, ...
  // and bound in order; prepared at its first use on this connection.
  virtual Result<std::vector<Row>> run(const char* sql, std::initializer_list<Param> params) = 0;
  // Statements of the program's own text that take no parameters, in one go.
  virtual Status script(const char* sql) = 0;
  // Whether the last failure was a row that would repeat a unique key.
  virtual bool unique_violated() const = 0;
  // Whether the connection is gone (the server stopped, the network cut):
  // what was under way is rolled back by the server, and reconnect() is due.
  virtual bool lost() const = 0;
  virtual Status reconnect() = 0;
  // The database as the operator names it, without any password.
  virtual const std::string& where() const = 0;
};

// A number as a row holds it (as text); 0 for none.
inline int64_t sql_number(const std::string& text) {
  int64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

}  // namespace board
