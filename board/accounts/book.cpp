#include "board/accounts/book.h"

namespace board {

Result<AccountBook> AccountBook::on(std::shared_ptr<AccountStore> store) {
  AccountBook book(std::move(store));
  if (auto error = hash_password("no account has this password", book.decoy_hash_)) {
    return Error{*error};
  }
  return book;
}

std::variant<AccountBook, std::string> AccountBook::open(const std::string& spec) {
  auto store = AccountStore::open(spec);
  if (!store) return store.error().message();
  auto book = on(std::move(*store));
  if (!book) return book.error().message();
  return std::move(*book);
}

AccountBook::Challenge AccountBook::challenge(std::string_view name) {
  Challenge decoy{std::nullopt, decoy_hash_, std::nullopt};
  // A name no account can have is not looked for.
  if (check_name(name)) return decoy;
  auto found = store_->find(name);
  if (!found) {
    decoy.error = found.error();
    return decoy;
  }
  // A locked account costs the same work as a name without one.
  if (!*found || (*found)->hash == locked_hash) return decoy;
  std::string hash = (*found)->hash;
  return {std::move(*found), std::move(hash), std::nullopt};
}

}  // namespace board
