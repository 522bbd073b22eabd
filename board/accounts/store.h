// The accounts store: every account, its SSH keys, the logon throttle's
// failure counts and its refused addresses, in one database, an SQLite file beside the board or
// a PostgreSQL database that several boards share. One class serves both:
// the logic and almost every statement are the same, the connection
// (database.h, postgres.h) and a few statements of each kind's dialect are
// not. Every change is one transaction; names are unique ignoring case by the
// schema's own constraint; counts are kept by the database (an upsert per
// failure, expiry by time in the statement), so two boards on one database
// never lose or double a failure.
//
// Thread-safe: the board's worker threads share one store (one connection
// per store per process), each call taking it in turn. When the connection
// to a server is lost, calls fail at once until the next try, which comes
// after a growing delay; health_change() tells the operator once when it
// went and once when it came back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/accounts/accounts.h"
#include "board/accounts/sql.h"
#include "board/core/error.h"

namespace board {

// A count of failed logons: of one address ("address", the source as the
// throttle counts it) or of one account ("account", its name in lower case),
// since the start of its window (seconds since the epoch).
struct FailureCount {
  std::string kind;
  std::string subject;
  int64_t failures = 0;
  int64_t since = 0;
  bool operator==(const FailureCount&) const = default;
};

// An address refused until then (seconds since the epoch).
struct Refusal {
  std::string source;
  int64_t until = 0;
  bool operator==(const Refusal&) const = default;
};

// An SSH key of an account.
struct AccountKey {
  std::string account;
  SshKey key;
  bool operator==(const AccountKey&) const = default;
};

// Everything a store holds, for moving it to another.
struct StoreContents {
  Accounts accounts;
  std::vector<AccountKey> keys;        // in the order added
  std::vector<std::string> keys_only;  // the accounts that take no password over SSH
  std::vector<FailureCount> counts;
  std::vector<Refusal> refusals;
};

class AccountStore {
 public:
  enum class Use : uint8_t {
    change,  // made at its first use, its schema brought up to date
    serve,   // as change, and an SQLite file must pass its integrity check and be served by
             // this board alone (a lock file beside it)
    migrate  // as change, telling what it did
  };
  struct Dialect;

  // The store an --accounts value names: a postgresql:// URI, else a path
  // (accounts_database_path). A file of a schema this board does not know
  // is refused before anything is written to it.
  static Result<std::shared_ptr<AccountStore>> open(const std::string& accounts_value,
                                                    Use use = Use::change);
  ~AccountStore();
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  Result<std::optional<Account>> find(std::string_view name);
  Result<Accounts> all();
  // An error if the name is taken, ignoring case.
  Status add(const Account& account);
  // Edits the account of that name (its name stays); an error if there is none.
  Status change(std::string_view name, const std::function<void(Account&)>& edit);
  // An error if there is no account of that name; its SSH keys go with it.
  Status remove(std::string_view name);
  // Reads every account, lets change edit them (an error leaves the store as
  // it was) and writes the result, in one transaction, in the same order.
  Status update(const std::function<Status(Accounts&)>& change);

  // The account's SSH keys: each an error if there is no such account;
  // adding a key it holds already, or removing one it does not hold, is an
  // error too.
  Status add_ssh_key(std::string_view name, const SshKey& key);
  Result<std::vector<SshKey>> ssh_keys(std::string_view name);
  Status remove_ssh_key(std::string_view name, std::string_view fingerprint);
  Result<bool> holds_ssh_key(std::string_view name, std::string_view fingerprint);
  // Whether the account takes a password over SSH (by default it does).
  Status set_ssh_password(std::string_view name, bool allowed);
  Result<bool> ssh_password_allowed(std::string_view name);

  // One more failure of kind and subject at now: a count whose window began
  // at or before window_start starts again at 1. The count after it.
  Result<int64_t> count_failure(std::string_view kind, std::string_view subject, int64_t now,
                                int64_t window_start);
  // The counts of kind whose window began after window_start.
  Result<std::vector<FailureCount>> counts(std::string_view kind, int64_t window_start);
  // The failures of kind and subject counted since after window_start.
  Result<int64_t> failures(std::string_view kind, std::string_view subject, int64_t window_start);
  // Refuses source until then and forgets its count, in one transaction.
  Status refuse(std::string_view source, int64_t until);
  // The refusals still in force at now.
  Result<std::vector<Refusal>> refusals(int64_t now);
  // Forgets counts whose window began at or before horizon and refusals over by now.
  Status prune(int64_t now, int64_t horizon);

  Result<StoreContents> contents();
  // Makes the store hold exactly what contents holds, in one transaction;
  // unless over_accounts, refused when the store holds an account.
  Status replace(const StoreContents& contents, bool over_accounts);

  // The database as the operator names it (a path, or the server without
  // any password).
  const std::string& where() const;
  // What the operator should hear of the opening: an import, a migration.
  const std::string& notice() const { return notice_; }
  // A line for the log when the database has gone away or come back since
  // the last call; none when nothing changed.
  std::optional<std::string> health_change();
  // Whether the database is unreachable now (a lost server not yet back).
  bool down();

 private:
  AccountStore(std::unique_ptr<SqlConnection> connection, const Dialect& dialect);
  Status bring_up_to_date(Use use, const std::string& text_path);
  template <class F>
  auto guarded(F work) -> decltype(work());
  Result<std::optional<Account>> find_unlocked(std::string_view name, const char* sql);
  Result<Accounts> all_unlocked();
  Status write_accounts(const Accounts& accounts);
  // The account's name as it is kept; an error if there is none.
  Result<std::string> existing(std::string_view name);

  std::mutex mutex_;
  std::unique_ptr<SqlConnection> connection_;
  const Dialect& dialect_;
  std::string notice_;
  int serving_lock_ = -1;  // the lock file's descriptor, held while serving an SQLite file
  // The connection's health, for a server that can go away.
  using Clock = std::chrono::steady_clock;
  bool down_ = false;
  Clock::time_point down_since_{};
  Clock::time_point next_try_{};
  std::chrono::milliseconds retry_delay_{0};
  std::optional<std::string> health_;
};

// Whether an SQLite accounts file passes SQLite's quick check (read only,
// nothing changed); nothing to check for a server or a file not there.
Status check_accounts_file(const std::string& accounts_value);

// Reads the accounts without changing anything: from the store, or from the
// text file while there is no database file yet; an error if neither is there.
Result<Accounts> load_accounts(const std::string& accounts_value);

// The accounts in the text format, for an operator who wants a copy.
Result<std::string> export_accounts(const std::string& accounts_value);

// Changes many accounts at once in one transaction, so that two operators'
// changes do not undo each other.
Status update_accounts(const std::string& accounts_value,
                       const std::function<Status(Accounts&)>& change);

}  // namespace board
