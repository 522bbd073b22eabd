// The limit on sign-ups from one source, on a clock of the test's own: a few
// within the window, then refused until the first is out of it; kept across a
// restart; sources as the logon throttle groups addresses.
#include "board/accounts/sign_up_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "board/accounts/store.h"

namespace {

using board::SignUpLimit;
using std::chrono::minutes;
using std::chrono::seconds;

struct Limited {
  std::string dir;
  SignUpLimit::Clock::time_point now{seconds(1'800'000'000)};
  Limited() {
    dir = (std::filesystem::temp_directory_path() / "qovran-sign-ups-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) std::abort();
  }
  ~Limited() { std::filesystem::remove_all(dir); }
  SignUpLimit open(int per_source) {
    auto store = board::AccountStore::open(dir + "/accounts");
    if (!store) ADD_FAILURE() << store.error().message();
    auto limit = SignUpLimit::open(*store, {.per_source = per_source}, [this] { return now; });
    if (!limit) ADD_FAILURE() << limit.error().message();
    return std::move(limit).value();
  }
};

TEST(SignUpLimit, AFewAnHourFromOneSourceThenRefusedUntilTheFirstIsAnHourOld) {
  Limited t;
  SignUpLimit limit = t.open(2);
  EXPECT_FALSE(limit.refused("10.0.0.1:4000"));
  ASSERT_TRUE(limit.made("10.0.0.1:4000"));
  t.now += minutes(10);
  ASSERT_TRUE(limit.made("10.0.0.1:4001"));
  EXPECT_EQ(limit.refused("10.0.0.1:4002"), seconds(50 * 60));
  EXPECT_FALSE(limit.refused("10.0.0.2:4000"));  // another source
  t.now += minutes(50);
  EXPECT_FALSE(limit.refused("10.0.0.1:4003"));
}

TEST(SignUpLimit, ARestartKeepsTheCount) {
  Limited t;
  {
    SignUpLimit limit = t.open(1);
    ASSERT_TRUE(limit.made("192.0.2.7:4000"));
  }
  t.now += minutes(30);
  SignUpLimit again = t.open(1);
  EXPECT_EQ(again.refused("192.0.2.7:5000"), seconds(30 * 60));
}

TEST(SignUpLimit, AnIpv6NetworkCountsAsOneSourceAndAMappedAddressAsItsIpv4One) {
  Limited t;
  SignUpLimit limit = t.open(1);
  ASSERT_TRUE(limit.made("[2001:db8:1:2::10]:4000"));
  EXPECT_TRUE(limit.refused("[2001:db8:1:2::99]:4000"));
  EXPECT_FALSE(limit.refused("[2001:db8:1:3::10]:4000"));
  ASSERT_TRUE(limit.made("[::ffff:192.0.2.8]:4000"));
  EXPECT_TRUE(limit.refused("192.0.2.8:4001"));
}

}  // namespace
