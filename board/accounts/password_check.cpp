#include "board/accounts/password_check.h"

#include "board/accounts/accounts.h"

namespace board {

void set_check_password(PasswordCheck& check, std::string_view password) {
  check.password.assign(password);
}

PasswordResult run_check(PasswordCheck& check) {
  const bool matches = password_matches(check.password.view(), check.hash);
  check.password.wipe();
  return {check.connection, check.serial, matches};
}

}  // namespace board
