// The accounts book: each logon's lookup of its name in the store, with a decoy hash for a name
// that is not there.
#include "board/accounts/book.h"

namespace board {

Result<AccountBook> AccountBook::on(std::shared_ptr<AccountStore> store) {
  AccountBook book(std::move(store));
  Result<std::string> decoy = hash_password("no account has this password");
  if (!decoy) return decoy.error();
  book.decoy_hash_ = std::move(*decoy);
  return book;
}

Result<AccountBook> AccountBook::open(const std::string& accounts_value) {
  auto store = AccountStore::open(accounts_value);
  if (!store) return store.error();
  return on(std::move(*store));
}

Result<bool> AccountBook::exists(std::string_view name) {
  auto found = store_->find(name);
  if (!found) return found.error();
  return found->has_value();
}

AccountBook::Challenge AccountBook::challenge(std::string_view name, bool over_ssh) {
  Challenge decoy{std::nullopt, decoy_hash_, std::nullopt};
  // A name no account can have is not looked for.
  if (!check_name(name)) return decoy;
  auto found = store_->find(name);
  if (!found) {
    decoy.error = found.error();
    return decoy;
  }
  // A locked account costs the same work as a name without one.
  if (!*found || (*found)->hash == locked_hash) return decoy;
  if (over_ssh) {
    auto allowed = store_->ssh_password_allowed(name);
    if (!allowed) decoy.error = allowed.error();
    if (!allowed || !*allowed) return decoy;
  }
  std::string hash = (*found)->hash;
  return {std::move(*found), std::move(hash), std::nullopt};
}

AccountBook::KeyHolder AccountBook::key_holder(std::string_view name,
                                               std::string_view fingerprint) {
  KeyHolder none;
  if (!check_name(name)) return none;
  auto found = store_->find(name);
  if (!found) {
    none.error = found.error();
    return none;
  }
  if (!*found || (*found)->hash == locked_hash) return none;
  auto holds = store_->holds_ssh_key(name, fingerprint);
  if (!holds) {
    none.error = holds.error();
    return none;
  }
  if (!*holds) return none;
  return {std::move(*found), std::nullopt};
}

}  // namespace board
