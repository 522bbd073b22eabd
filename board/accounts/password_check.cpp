#include "board/accounts/password_check.h"

#include "board/accounts/accounts.h"

namespace board {

void set_check_password(PasswordCheck& check, std::string_view password) {
  check.password.assign(password);
}

PasswordResult run_check(PasswordCheck& check) {
  PasswordResult result{check.connection, check.serial, false, {}};
  if (check.make) {
    result.matches = !hash_password(check.password.view(), result.hash);
  } else {
    result.matches = password_matches(check.password.view(), check.hash);
  }
  check.password.wipe();
  return result;
}

}  // namespace board
