// The SSH keys of the accounts, and whether an account takes a password over
// SSH, in the accounts database's tables ssh_keys and ssh_keys_only.
#include "board/accounts/accounts.h"

namespace board {

namespace {

Error no_account(std::string_view name, const std::string& path) {
  return Error{"no account '" + std::string(name) + "' in " + path, {}, 0};
}

}  // namespace

// Turns the empty answer find() gives for an unknown name into an error that names the account and
// the database. A failed query passes on its own error, so callers need to test only one Status.
Status AccountStore::must_exist(std::string_view name) {
  auto found = find(name);
  if (!found) return found.error();
  if (!*found) return no_account(name, db_.path());
  return {};
}

// The account check and the insert share one transaction, and the commit comes last, so each error
// on the way returns before anything is committed.
Status AccountStore::add_ssh_key(std::string_view name, const SshKey& key) {
  auto transaction = Transaction::begin(db_);
  if (!transaction) return transaction.error();
  if (auto s = must_exist(name); !s) return s;
  auto q = db_.query(
      "INSERT INTO ssh_keys (account, type, blob, fingerprint, comment) VALUES (?, ?, ?, ?, ?)");
  if (!q) return q.error();
  q->bind(name).bind(key.type).bind(key.blob).bind(key.fingerprint).bind(key.comment);
  if (auto s = q->run(); !s) {
    // Asked straight after the failed run, because the answer concerns the last failure. A
    // repeated key gets a message with its fingerprint; other errors pass through unchanged.
    if (db_.unique_violated()) {
      return Error{
          "the account '" + std::string(name) + "' holds the key " + key.fingerprint + " already",
          {},
          0};
    }
    return s;
  }
  return transaction->commit();
}

// An unknown name is an error, while an account without keys gives an empty list. The rowid order
// lists keys as they were added.
Result<std::vector<SshKey>> AccountStore::ssh_keys(std::string_view name) {
  if (auto s = must_exist(name); !s) return s.error();
  auto q = db_.query(
      "SELECT type, blob, fingerprint, comment FROM ssh_keys WHERE account = ? ORDER BY rowid");
  if (!q) return q.error();
  q->bind(name);
  std::vector<SshKey> keys;
  while (true) {
    auto row = q->step();
    if (!row) return row.error();
    if (!*row) return keys;
    keys.push_back({std::string(q->text(0)), std::string(q->text(1)), std::string(q->text(2)),
                    std::string(q->text(3))});
  }
}

Status AccountStore::remove_ssh_key(std::string_view name, std::string_view fingerprint) {
  auto transaction = Transaction::begin(db_);
  if (!transaction) return transaction.error();
  if (auto s = must_exist(name); !s) return s;
  auto q = db_.query("DELETE FROM ssh_keys WHERE account = ? AND fingerprint = ?");
  if (!q) return q.error();
  q->bind(name).bind(fingerprint);
  if (auto s = q->run(); !s) return s;
  // A DELETE that matches nothing still succeeds, so the number of changed rows is what tells an
  // unknown fingerprint from a removed key.
  if (db_.changes() == 0) {
    return Error{
        "the account '" + std::string(name) + "' holds no key " + std::string(fingerprint), {}, 0};
  }
  return transaction->commit();
}

Result<bool> AccountStore::holds_ssh_key(std::string_view name, std::string_view fingerprint) {
  auto q = db_.query("SELECT 1 FROM ssh_keys WHERE account = ? AND fingerprint = ?");
  if (!q) return q.error();
  q->bind(name).bind(fingerprint);
  auto row = q->step();
  if (!row) return row.error();
  return *row;
}

// A row in ssh_keys_only means passwords are refused, so allowing deletes the row and forbidding
// inserts it. Repeating either is no error: OR IGNORE covers the second insert.
Status AccountStore::set_ssh_password(std::string_view name, bool allowed) {
  auto transaction = Transaction::begin(db_);
  if (!transaction) return transaction.error();
  if (auto s = must_exist(name); !s) return s;
  auto q = db_.query(allowed ? "DELETE FROM ssh_keys_only WHERE account = ?"
                             : "INSERT OR IGNORE INTO ssh_keys_only (account) VALUES (?)");
  if (!q) return q.error();
  q->bind(name);
  if (auto s = q->run(); !s) return s;
  return transaction->commit();
}

// The missing row is the yes, so a name without an account also reads as allowed; whether the
// account exists is not checked here.
Result<bool> AccountStore::ssh_password_allowed(std::string_view name) {
  auto q = db_.query("SELECT 1 FROM ssh_keys_only WHERE account = ?");
  if (!q) return q.error();
  q->bind(name);
  auto row = q->step();
  if (!row) return row.error();
  return !*row;
}

// Begins no transaction of its own, so the two deletes take effect together only inside one the
// caller holds.
Status AccountStore::forget_ssh(std::string_view name) {
  for (const char* sql :
       {"DELETE FROM ssh_keys WHERE account = ?", "DELETE FROM ssh_keys_only WHERE account = ?"}) {
    auto q = db_.query(sql);
    if (!q) return q.error();
    q->bind(name);
    if (auto s = q->run(); !s) return s;
  }
  return {};
}

// The error is set only when a store query failed, which lets the caller tell a broken database
// from a key that is not held.
AccountBook::KeyHolder AccountBook::key_holder(std::string_view name,
                                               std::string_view fingerprint) {
  KeyHolder none;
  if (check_name(name)) return none;
  auto found = store_.find(name);
  if (!found) {
    none.error = found.error();
    return none;
  }
  // A locked account gets the same empty answer as a missing one, before its keys are looked at.
  if (!*found || (*found)->hash == locked_hash) return none;
  auto holds = store_.holds_ssh_key(name, fingerprint);
  if (!holds) {
    none.error = holds.error();
    return none;
  }
  if (!*holds) return none;
  return {std::move(*found), std::nullopt};
}

}  // namespace board
