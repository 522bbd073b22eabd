// The accounts in memory: a set in the order added, names matched ignoring
// ASCII case through an index.
#include "board/accounts/accounts.h"

namespace board {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view name) {
  std::string low(name);
  for (char& c : low) c = lower(c);
  return low;
}

}  // namespace

const Account* Accounts::find(std::string_view name) const {
  const auto it = index_.find(lowered(name));
  return it == index_.end() ? nullptr : &accounts_[it->second];
}

Account* Accounts::find(std::string_view name) {
  return const_cast<Account*>(static_cast<const Accounts*>(this)->find(name));
}

std::optional<std::string> Accounts::add(Account account) {
  if (auto error = check_name(account.name)) return error;
  if (!index_.emplace(lowered(account.name), accounts_.size()).second) {
    return "an account named '" + account.name + "' exists";
  }
  accounts_.push_back(std::move(account));
  return std::nullopt;
}

bool Accounts::remove(std::string_view name) {
  const auto it = index_.find(lowered(name));
  if (it == index_.end()) return false;
  accounts_.erase(accounts_.begin() + static_cast<std::ptrdiff_t>(it->second));
  index_.clear();
  for (size_t i = 0; i < accounts_.size(); ++i) index_.emplace(lowered(accounts_[i].name), i);
  return true;
}

}  // namespace board
