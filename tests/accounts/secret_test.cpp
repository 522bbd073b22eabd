// A password in memory of its own: moved by handing the block over, wiped
// where it stood, never grown.
#include "board/accounts/secret.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using board::Secret;

TEST(Secret, AMoveHandsTheBlockOverAndLeavesNothingBehind) {
  // Short enough for a std::string's inline buffer, which a move would copy.
  Secret typed("hunter2");
  const char* const stood = typed.data();
  Secret moved = std::move(typed);
  EXPECT_EQ(moved.data(), stood);
  EXPECT_EQ(moved.view(), "hunter2");
  EXPECT_TRUE(typed.empty());  // NOLINT: what a move leaves is the point
  EXPECT_EQ(typed.data(), nullptr);
  Secret assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.data(), stood);
  EXPECT_EQ(std::string(assigned.c_str()), "hunter2");
}

TEST(Secret, WipingZeroesTheCharactersWhereTheyStood) {
  Secret secret;
  for (const char c : std::string("open sesame")) ASSERT_TRUE(secret.push_back(c));
  const char* const stood = secret.data();
  secret.assign("x");  // the longer text before is wiped, not left past the end
  EXPECT_EQ(secret.data(), stood);
  EXPECT_EQ(std::string(stood, 11), std::string("x") + std::string(10, '\0'));
  secret.wipe();
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(std::string(stood, 11), std::string(11, '\0'));
  EXPECT_EQ(std::string(Secret().c_str()), "");
}

TEST(Secret, HoldsAtMostItsCapacityAndNeverGrows) {
  Secret secret;
  const char* stood = nullptr;
  for (size_t i = 0; i < board::secret_capacity; ++i) {
    ASSERT_TRUE(secret.push_back('p'));
    if (stood == nullptr) stood = secret.data();
    ASSERT_EQ(secret.data(), stood);
  }
  EXPECT_FALSE(secret.push_back('q'));
  EXPECT_EQ(secret.view(), std::string(board::secret_capacity, 'p'));
  EXPECT_EQ(secret.c_str()[board::secret_capacity], '\0');
  secret.assign(std::string(board::secret_capacity + 10, 'r'));
  EXPECT_EQ(secret.size(), board::secret_capacity);
  EXPECT_EQ(secret.data(), stood);
}

}  // namespace
