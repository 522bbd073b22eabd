// A logon's password check, made on a worker thread and answered on the loop.
#include "board/accounts/password_check.h"

#include "board/accounts/accounts.h"

namespace board {

void set_check_password(PasswordCheck& check, std::string_view password) {
  check.password.assign(password);
}

namespace {

// A sign-up's account, its hash made from the password, added to the store
// unless its name was taken meanwhile, and counted against its source.
void make_account(PasswordCheck& check, PasswordResult& result) {
  Account account = std::move(*check.make);
  Result<std::string> hash = hash_password(check.password.view());
  check.password.wipe();
  if (!hash) {
    result.error = hash.error();
    return;
  }
  account.hash = std::move(*hash);
  AccountStore& store = check.book->store();
  if (auto made = store.add(account); !made) {
    auto found = store.find(account.name);
    result.taken = found && *found;
    if (!result.taken) {
      result.unavailable = !found || store.down();
      result.error = made.error();
    }
    return;
  }
  result.matches = true;
  if (check.sign_ups != nullptr) {
    if (auto counted = check.sign_ups->made(check.peer); !counted) {
      result.events.push_back("sign-up not counted: " + counted.error().message());
    }
  }
  result.account = std::move(account);
}

}  // namespace

PasswordResult run_check(PasswordCheck& check) {
  PasswordResult result{check.connection, check.serial, false};
  if (check.book == nullptr) {
    result.matches = password_matches(check.password.view(), check.hash);
    check.password.wipe();
    return result;
  }
  const auto told = [&] {
    if (auto change = check.book->store().health_change()) result.events.push_back(*change);
  };
  if (check.make) {
    make_account(check, result);
    told();
    return result;
  }
  // A refusal another board made since this connection arrived.
  if (check.throttle != nullptr && check.throttle->refused(check.peer)) {
    check.password.wipe();
    LogonThrottle::Failure refused;
    refused.refused = true;
    result.failure = std::move(refused);
    return result;
  }
  AccountBook::Challenge challenge;
  if (check.key) {
    AccountBook::KeyHolder holder = check.book->key_holder(check.name, *check.key);
    challenge.account = std::move(holder.account);
    challenge.error = std::move(holder.error);
  } else {
    challenge = check.book->challenge(check.name, check.over_ssh);
  }
  if (challenge.error) {
    check.password.wipe();
    result.unavailable = true;
    // An outage is told once, by the store, not at each logon.
    if (!check.book->store().down()) result.error = std::move(challenge.error);
    told();
    return result;
  }
  if (check.throttle != nullptr) result.hold = check.throttle->hold(check.name);
  // The hash is checked whether or not there is an account (the decoy's
  // then), so that a wrong name takes as long as a wrong password.
  const bool hash_matches = !check.key && password_matches(check.password.view(), challenge.hash);
  result.matches = challenge.account && (check.key || hash_matches);
  check.password.wipe();
  if (result.matches) {
    result.account = std::move(challenge.account);
    if (check.key) result.key = *check.key;
  } else if (check.throttle != nullptr) {
    result.failure = check.throttle->failed(check.peer, check.failures + 1, check.name);
  }
  told();
  return result;
}

}  // namespace board
