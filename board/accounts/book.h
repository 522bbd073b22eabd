// The accounts as a running board sees them: each logon looks its name up in
// the store, so that a change "board user" makes takes effect at the next
// logon, and nothing is read in full. Called from the board's worker threads
// (the store takes them in turn), never from the event loop.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "board/accounts/accounts.h"
#include "board/accounts/store.h"
#include "board/core/error.h"

namespace board {

class AccountBook {
 public:
  static Result<AccountBook> on(std::shared_ptr<AccountStore> store);
  // The book on the store an --accounts value names.
  static Result<AccountBook> open(const std::string& accounts_value);

  // What a password typed for a name is checked against: the account and its
  // hash; or, for a name with no account or a locked one, no account and a
  // decoy hash, which costs the same work, so that the answer takes as long.
  // A logon succeeds only with an account whose hash the password matches.
  // When the store cannot be read, error says why and there is nothing to
  // check.
  struct Challenge {
    std::optional<Account> account;
    std::string hash;
    std::optional<Error> error;
  };
  // over_ssh: a password typed for an account that refuses one over SSH is
  // checked against the decoy.
  Challenge challenge(std::string_view name, bool over_ssh = false);
  // The account that logs on with the SSH key of that fingerprint under that
  // name, if it holds the key and is not locked; error says why the store
  // could not tell.
  struct KeyHolder {
    std::optional<Account> account;
    std::optional<Error> error;
  };
  KeyHolder key_holder(std::string_view name, std::string_view fingerprint);
  const std::string& notice() const { return store_->notice(); }
  // The account as the store holds it now (none: there is none).
  Result<std::optional<Account>> find(std::string_view name) { return store_->find(name); }
  // The terminal an account keeps for its next logons (none: found at each
  // logon), as its caller chose it on line.
  Status keep_terminal(std::string_view name, std::optional<TerminalType> terminal) {
    return store_->change(name, [&](Account& a) { a.terminal = terminal; });
  }
  // For a sign-up: whether an account of that name exists (ignoring case).
  Result<bool> exists(std::string_view name);
  AccountStore& store() { return *store_; }

 private:
  explicit AccountBook(std::shared_ptr<AccountStore> store) : store_(std::move(store)) {}
  std::shared_ptr<AccountStore> store_;
  std::string decoy_hash_;  // checked against when the name has no account
};

}  // namespace board
