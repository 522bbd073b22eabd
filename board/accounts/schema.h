// The accounts database's schema of each kind (SQLite, PostgreSQL): the
// version a database holds, and the migrations from each version to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "board/accounts/sql.h"
#include "board/core/error.h"

namespace board {

struct Schema {
  Result<int64_t> (*version)(SqlConnection&);  // 0 for a database not yet made
  // Each brings the schema from its place in the list to the next version,
  // inside the transaction that checks the version first.
  const char* const* migrations;
  size_t latest;  // the schema version this board writes
};

extern const Schema sqlite_schema;
extern const Schema postgres_schema;

// The error for a database of a schema newer than this board knows.
Error newer_schema(int64_t version, size_t latest, const std::string& where);

}  // namespace board
