// The accounts database's schema of each kind: how to read the version a
// database holds, and the migrations that bring it to the one this board writes.
#include "board/accounts/schema.h"

namespace board {

namespace {

Result<int64_t> sqlite_version(SqlConnection& c) {
  auto rows = c.run("PRAGMA user_version", {});
  if (!rows) return rows.error();
  return rows->empty() ? 0 : sql_number(rows->front().front());
}

Result<int64_t> postgres_version(SqlConnection& c) {
  auto table = c.run("SELECT coalesce(to_regclass('schema_version')::text, '')", {});
  if (!table) return table.error();
  if (table->empty() || table->front().front().empty()) return 0;
  auto rows = c.run("SELECT max(version) FROM schema_version", {});
  if (!rows) return rows.error();
  return rows->empty() ? 0 : sql_number(rows->front().front());
}

constexpr const char* sqlite_migrations[] = {
    // 1: the accounts, and the throttle's failures one row each.
    "CREATE TABLE accounts ("
    "  name TEXT NOT NULL UNIQUE COLLATE NOCASE,"
    "  hash TEXT NOT NULL,"
    "  keys TEXT NOT NULL,"     // K1,K2
    "  terminal TEXT NOT NULL"  // ask, or a terminal name
    ");"
    "CREATE TABLE logon_failures (source TEXT NOT NULL, at INTEGER NOT NULL);"
    "CREATE INDEX logon_failures_by_source ON logon_failures (source);"
    "CREATE TABLE refused_sources (source TEXT PRIMARY KEY, until INTEGER NOT NULL);"
    "PRAGMA user_version = 1;",
    // 2: the accounts' SSH keys, and those that take no password over SSH.
    "CREATE TABLE ssh_keys ("
    "  account TEXT NOT NULL COLLATE NOCASE,"
    "  type TEXT NOT NULL,"         // ssh-ed25519, ecdsa-sha2-nistp256, ssh-rsa, ...
    "  blob TEXT NOT NULL,"         // the key, base64, as OpenSSH writes it
    "  fingerprint TEXT NOT NULL,"  // SHA256:...
    "  comment TEXT NOT NULL,"
    "  UNIQUE (account, fingerprint)"
    ");"
    "CREATE TABLE ssh_keys_only (account TEXT PRIMARY KEY COLLATE NOCASE);"
    "PRAGMA user_version = 2;",
    // 3: sign-ups, a row each.
    "CREATE TABLE sign_ups (source TEXT NOT NULL, at INTEGER NOT NULL);"
    "CREATE INDEX sign_ups_by_source ON sign_ups (source);"
    "PRAGMA user_version = 3;",
    // 4: failures and sign-ups counted a row per address or account, and
    // names looked up by the same expression as on a server.
    "CREATE TABLE failure_counts (kind TEXT NOT NULL, subject TEXT NOT NULL,"
    "  failures INTEGER NOT NULL, since INTEGER NOT NULL, PRIMARY KEY (kind, subject));"
    "INSERT INTO failure_counts (kind, subject, failures, since)"
    "  SELECT 'address', source, count(*), min(at) FROM logon_failures GROUP BY source;"
    "DROP TABLE logon_failures;"
    "INSERT INTO failure_counts (kind, subject, failures, since)"
    "  SELECT 'sign-up', source, count(*), min(at) FROM sign_ups GROUP BY source;"
    "DROP TABLE sign_ups;"
    "CREATE UNIQUE INDEX accounts_by_lower_name ON accounts (lower(name));"
    "CREATE UNIQUE INDEX ssh_keys_by_lower_account ON ssh_keys (lower(account), fingerprint);"
    "CREATE UNIQUE INDEX ssh_keys_only_by_lower_account ON ssh_keys_only (lower(account));"
    "PRAGMA user_version = 4;",
};

constexpr const char* postgres_migrations[] = {
    // 1: everything, a name unique ignoring case by its index's constraint.
    "CREATE TABLE schema_version (version integer NOT NULL);"
    "CREATE TABLE accounts (id bigserial PRIMARY KEY, name text NOT NULL, hash text NOT NULL,"
    "  keys text NOT NULL, terminal text NOT NULL);"
    "CREATE UNIQUE INDEX accounts_by_lower_name ON accounts (lower(name));"
    "CREATE TABLE failure_counts (kind text NOT NULL, subject text NOT NULL,"
    "  failures bigint NOT NULL, since bigint NOT NULL, PRIMARY KEY (kind, subject));"
    "CREATE TABLE refused_sources (source text PRIMARY KEY, until bigint NOT NULL);"
    "CREATE TABLE ssh_keys (id bigserial PRIMARY KEY, account text NOT NULL, type text NOT NULL,"
    "  blob text NOT NULL, fingerprint text NOT NULL, comment text NOT NULL);"
    "CREATE UNIQUE INDEX ssh_keys_by_lower_account ON ssh_keys (lower(account), fingerprint);"
    "CREATE TABLE ssh_keys_only (account text NOT NULL);"
    "CREATE UNIQUE INDEX ssh_keys_only_by_lower_account ON ssh_keys_only (lower(account));"
    "INSERT INTO schema_version (version) VALUES (1);",
};

}  // namespace

const Schema sqlite_schema{sqlite_version, sqlite_migrations, std::size(sqlite_migrations)};
const Schema postgres_schema{postgres_version, postgres_migrations, std::size(postgres_migrations)};

Error newer_schema(int64_t version, size_t latest, const std::string& where) {
  return Error{"made by a newer board (schema " + std::to_string(version) + "; this one knows " +
                   std::to_string(latest) + ")",
               where, 0};
}

}  // namespace board
