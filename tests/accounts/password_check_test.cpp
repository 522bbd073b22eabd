// A password check as the event loop hands it to a thread: what it answers,
// and that the password it held is wiped where it stood.
#include "board/accounts/password_check.h"

#include <gtest/gtest.h>

#include <string>

#include "board/accounts/accounts.h"

namespace {

using board::PasswordCheck;
using board::PasswordResult;

std::string hash_of(const std::string& password) {
  auto hash = board::hash_password(password);
  if (!hash) ADD_FAILURE() << hash.error().message();
  return hash ? *hash : std::string();
}

PasswordCheck check(int connection, uint64_t serial, const std::string& hash,
                    const std::string& password) {
  PasswordCheck c;
  c.connection = connection;
  c.serial = serial;
  c.hash = hash;
  board::set_check_password(c, password);
  return c;
}

TEST(PasswordCheck, RunningItWipesThePasswordWhereItStood) {
  PasswordCheck typed = check(5, 1, hash_of("carol password"), "carol password");
  const char* const stood = typed.password.data();
  const size_t length = typed.password.size();
  PasswordCheck taken = std::move(typed);  // as through the queue: the same memory, no copy
  ASSERT_EQ(taken.password.data(), stood);
  const PasswordResult result = board::run_check(taken);
  EXPECT_TRUE(result.matches);
  EXPECT_EQ(result.connection, 5);
  EXPECT_TRUE(taken.password.empty());
  EXPECT_EQ(std::string(stood, length), std::string(length, '\0'));
}

}  // namespace
