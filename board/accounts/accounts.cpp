// The accounts in memory: a set in the order added, names matched ignoring
// ASCII case through an index.
#include "board/accounts/accounts.h"

#include "board/core/ascii.h"

namespace board {

const Account* Accounts::find(std::string_view name) const {
  const auto it = index_.find(lower_ascii(name));
  return it == index_.end() ? nullptr : &accounts_[it->second];
}

Account* Accounts::find(std::string_view name) {
  // The cast is sound because this object is not const here. The pointer lasts only until the next
  // add or remove, and the name must not be changed through it, as the index would keep the old
  // one.
  return const_cast<Account*>(static_cast<const Accounts*>(this)->find(name));
}

Status Accounts::add(Account account) {
  if (Status good = check_name(account.name); !good) return good;
  // The index entry is made before the push, so size() is the position the account will get; a
  // duplicate leaves both containers as they were.
  if (!index_.emplace(lower_ascii(account.name), accounts_.size()).second) {
    return Error{"an account named '" + account.name + "' exists"};
  }
  accounts_.push_back(std::move(account));
  return {};
}

bool Accounts::remove(std::string_view name) {
  const auto it = index_.find(lower_ascii(name));
  if (it == index_.end()) return false;
  accounts_.erase(accounts_.begin() + static_cast<std::ptrdiff_t>(it->second));
  // Erasing moves every later account down one (with the first of three gone, 1 and 2 become 0 and
  // 1), so the index is built anew.
  index_.clear();
  for (size_t i = 0; i < accounts_.size(); ++i) index_.emplace(lower_ascii(accounts_[i].name), i);
  return true;
}

}  // namespace board
