// The libpq connection of an accounts database on a PostgreSQL server.
#include "board/accounts/postgres.h"

#include <libpq-fe.h>

#include <map>
#include <utility>

namespace board {

namespace {

// What libpq said, on one line.
std::string said(const char* message) {
  std::string text;
  for (const char* c = message == nullptr ? "" : message; *c != '\0'; ++c) {
    const bool blank = *c == '\n' || *c == '\t' || *c == ' ';
    // Drops a blank at the start or after another blank, so "ERROR:  no\n\tuser\n" becomes "ERROR:
    // no user"; the loop below takes off the one blank that may be left at the end.
    if (blank && (text.empty() || text.back() == ' ')) continue;
    text += blank ? ' ' : *c;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// libpq quotes the part of a URI it cannot read, which may be the password
// (USER:PASSWORD@HOST): left out of what the operator is shown.
std::string without_password(std::string text, const std::string& uri) {
  const size_t scheme = uri.find("://");
  const size_t at = uri.find('@', scheme == std::string::npos ? 0 : scheme + 3);
  if (scheme == std::string::npos || at == std::string::npos) return text;
  const size_t colon = uri.find(':', scheme + 3);
  if (colon == std::string::npos || colon > at || colon + 1 == at) return text;
  const std::string password = uri.substr(colon + 1, at - colon - 1);
  for (size_t p = text.find(password); p != std::string::npos; p = text.find(password, p)) {
    text.replace(p, password.size(), "(password)");
  }
  return text;
}

// Lets a unique_ptr free a result with PQclear, on early returns too.
struct Clear {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, Clear>;

// The server a connection string names, for messages: host:port/dbname of
// what libpq parsed, the password left out.
std::string server_of(const std::string& uri) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
  if (options == nullptr) {
    PQfreemem(error);
    return "the accounts database";
  }
  std::string host = "localhost", port = "5432", db, user;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string key = o->keyword;
    if (key == "host" || key == "hostaddr") host = o->val;
    if (key == "port") port = o->val;
    if (key == "dbname") db = o->val;
    if (key == "user") user = o->val;
  }
  PQconninfoFree(options);
  return "postgresql://" + (user.empty() ? "" : user + "@") + host + ":" + port + "/" + db;
}

}  // namespace

bool is_postgres_uri(const std::string& accounts_value) {
  return accounts_value.starts_with("postgresql://") || accounts_value.starts_with("postgres://");
}

// Keeps libpq's types out of the header, and owns the connection and what was prepared on it.
struct PostgresConnection::State {
  std::string uri;
  PGconn* conn = nullptr;
  // The name each statement is prepared under on this connection, keyed by
  // the address of its text, always a literal of the program.
  std::map<const char*, std::string> prepared;
  ~State() {
    if (conn != nullptr) PQfinish(conn);
  }
  // Connects; false with conn holding libpq's reason.
  bool connect() {
    // The old connection goes first, and the prepared names with it: prepared statements live in
    // the server's session, so a name kept over a reconnect would make run() execute a statement
    // the new session does not have.
    if (conn != nullptr) PQfinish(conn);
    prepared.clear();
    // The URI's own settings come after, and win.
    // A server that stops answering (a cable cut, no reset) is given up on
    // within seconds, not at the system's TCP timeout.
    const char* keys[] = {
        "connect_timeout",  "application_name", "keepalives_idle", "keepalives_interval",
        "keepalives_count", "tcp_user_timeout", "dbname",          nullptr};
    const char* values[] = {"5", "board", "10", "5", "3", "15000", uri.c_str(), nullptr};
    // The last argument, expand_dbname, makes libpq read the URI in "dbname" as a connection
    // string; without it the whole URI would be taken for a database's name.
    conn = PQconnectdbParams(keys, values, 1);
    return conn != nullptr && PQstatus(conn) == CONNECTION_OK;
  }
};

// state_ is declared before where_, so it is already filled when server_of() reads the URI through
// it.
PostgresConnection::PostgresConnection(std::unique_ptr<State> state)
    : state_(std::move(state)), where_(server_of(state_->uri)) {}
PostgresConnection::~PostgresConnection() = default;

Result<std::unique_ptr<PostgresConnection>> PostgresConnection::open(const std::string& uri) {
  char* parse_error = nullptr;
  // Parsed once just to tell a malformed URI from a server that cannot be reached; libpq's reason
  // goes through without_password() before it is shown.
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &parse_error);
  if (options == nullptr) {
    const std::string why = without_password(said(parse_error), uri);
    PQfreemem(parse_error);
    return Error{"not a PostgreSQL connection URI: " + why};
  }
  PQconninfoFree(options);
  auto state = std::make_unique<State>();
  state->uri = uri;
  std::unique_ptr<PostgresConnection> c(new PostgresConnection(std::move(state)));
  if (auto s = c->reconnect(); !s) return s.error();
  return c;
}

// Used by open() for the first connection as well. The notice processor belongs to a connection,
// so it is set again after each successful connect.
Status PostgresConnection::reconnect() {
  if (state_->connect()) {
    // Quiet: a migration's notices are the board's to tell, not the server's.
    PQsetNoticeProcessor(
        state_->conn, [](void*, const char*) {}, nullptr);
    return {};
  }
  return Error{"cannot reach the accounts database at " + where_ + ": " +
               said(state_->conn == nullptr ? "out of memory" : PQerrorMessage(state_->conn))};
}

// Sends nothing: it reads the status libpq last recorded, so a server that has gone away shows
// here once a call on the connection has failed.
bool PostgresConnection::lost() const {
  return state_->conn == nullptr || PQstatus(state_->conn) != CONNECTION_OK;
}

// The result comes as a void pointer because the header does not know PGresult, and it may be null
// when libpq could not make one; the connection's own message is used then. SQLSTATE 23505 is a
// unique violation, which a caller can ask about through unique_violated().
Error PostgresConnection::failure(const std::string& what, const void* result) {
  const auto* r = static_cast<const PGresult*>(result);
  const char* state = r == nullptr ? nullptr : PQresultErrorField(r, PG_DIAG_SQLSTATE);
  unique_violated_ = state != nullptr && std::string_view(state) == "23505";
  const char* message = r != nullptr ? PQresultErrorMessage(r) : PQerrorMessage(state_->conn);
  if (message == nullptr || *message == '\0') message = PQerrorMessage(state_->conn);
  return Error{what + " on " + where_ + ": " + said(message)};
}

Result<std::vector<SqlConnection::Row>> PostgresConnection::run(
    const char* sql, std::initializer_list<Param> params) {
  // Cleared before anything can fail, so that unique_violated() speaks of the latest call and not
  // an earlier one.
  unique_violated_ = false;
  if (lost()) return Error{"the connection to " + where_ + " is lost"};
  auto it = state_->prepared.find(sql);
  if (it == state_->prepared.end()) {
    // The first statement on a connection is "s1", the next "s2". The name is recorded once the
    // server has accepted it, so a failed prepare leaves the same name for the next try.
    const std::string name = "s" + std::to_string(state_->prepared.size() + 1);
    ResultPtr r(PQprepare(state_->conn, name.c_str(), sql, 0, nullptr));
    if (r == nullptr || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
      return failure("cannot prepare a statement", r.get());
    }
    it = state_->prepared.emplace(sql, name).first;
  }
  // Owns every value as text until the call below has returned, since values holds bare pointers
  // into these strings. A string_view is copied because it need not end in a NUL, which libpq's
  // text format relies on.
  std::vector<std::string> texts;
  texts.reserve(params.size());
  for (const Param& p : params) {
    texts.push_back(std::holds_alternative<int64_t>(p)
                        ? std::to_string(std::get<int64_t>(p))
                        : std::string(std::get<std::string_view>(p)));
  }
  std::vector<const char*> values;
  values.reserve(texts.size());
  for (const std::string& t : texts) values.push_back(t.c_str());
  // Null lengths and formats mean that all parameters are text, and the final 0 asks for text
  // results.
  ResultPtr r(PQexecPrepared(state_->conn, it->second.c_str(), static_cast<int>(values.size()),
                             values.data(), nullptr, nullptr, 0));
  const ExecStatusType status = r == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(r.get());
  // A query answers PGRES_TUPLES_OK even with no rows; a statement that returns none, such as a
  // plain INSERT, answers PGRES_COMMAND_OK and gives an empty list.
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    return failure("cannot run a statement", r.get());
  }
  std::vector<Row> rows;
  const int n = PQntuples(r.get());
  const int columns = PQnfields(r.get());
  for (int i = 0; i < n; ++i) {
    Row row;
    for (int c = 0; c < columns; ++c) {
      // An SQL NULL arrives as an empty string, so a row does not tell the two apart.
      row.emplace_back(PQgetvalue(r.get(), i, c), static_cast<size_t>(PQgetlength(r.get(), i, c)));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Status PostgresConnection::script(const char* sql) {
  unique_violated_ = false;
  if (lost()) return Error{"the connection to " + where_ + " is lost"};
  // PQexec takes several statements separated by semicolons, as the migrations are written, where
  // a prepared statement may hold just one. It stops at the first that fails, and rows are not
  // handed back.
  ResultPtr r(PQexec(state_->conn, sql));
  const ExecStatusType status = r == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(r.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    return failure("cannot run a statement", r.get());
  }
  return {};
}

}  // namespace board
