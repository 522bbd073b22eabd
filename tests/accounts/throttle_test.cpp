// The logon throttle on a clock of the test's own: the delay after each
// failure, the refusal of a source that fails too often, what outlasts a
// restart, and the sources as addresses group into them.
#include "board/accounts/throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "board/accounts/store.h"

namespace {

using board::LogonThrottle;
using board::ThrottleSettings;
using std::chrono::minutes;
using std::chrono::seconds;
using Events = std::vector<std::string>;

struct TempDir {
  std::string path;
  TempDir() {
    path = (std::filesystem::temp_directory_path() / "qovran-throttle-XXXXXX").string();
    if (mkdtemp(path.data()) == nullptr) std::abort();
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A throttle on a database of its own and a clock the test moves.
struct Throttled {
  TempDir dir;
  LogonThrottle::Clock::time_point now{seconds(1'800'000'000)};
  std::string path() const { return dir.path + "/accounts"; }
  std::shared_ptr<board::AccountStore> store() const {
    auto opened = board::AccountStore::open(path());
    if (!opened) ADD_FAILURE() << opened.error().message();
    return std::move(opened).value();
  }
  LogonThrottle open(ThrottleSettings settings = {}) {
    auto throttle = LogonThrottle::open(store(), std::move(settings), [this] { return now; });
    if (!throttle) ADD_FAILURE() << throttle.error().message();
    return std::move(throttle).value();
  }
};

struct DelayCase {
  int failures;
  int delay;
};

TEST(LogonThrottle, TheDelayDoublesWithEachFailureUpToItsCap) {
  Throttled t;
  LogonThrottle throttle = t.open();
  const DelayCase cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {6, 16}, {100, 16}};
  for (const DelayCase& c : cases) {
    EXPECT_EQ(throttle.delay_after(c.failures), seconds(c.delay)) << c.failures;
  }
  ThrottleSettings quick;
  quick.first_delay = seconds(3);
  quick.max_delay = seconds(10);
  LogonThrottle other = t.open(quick);
  EXPECT_EQ(other.delay_after(1), seconds(3));
  EXPECT_EQ(other.delay_after(2), seconds(6));
  EXPECT_EQ(other.delay_after(3), seconds(10));
  EXPECT_EQ(other.failed("10.0.0.1", 2).delay, seconds(6));
}

TEST(LogonThrottle, TheTenthFailureInTenMinutesRefusesTheSourceForFifteen) {
  Throttled t;
  LogonThrottle throttle = t.open();
  for (int i = 1; i <= 9; ++i) {
    const auto f = throttle.failed("127.0.0.2:40000", (i - 1) % 3 + 1);
    EXPECT_FALSE(f.refused) << i;
    EXPECT_FALSE(f.error) << f.error->message();
    if (i == 1) {
      EXPECT_EQ(f.events, Events{"failed logon from 127.0.0.2: each further one on a connection "
                                 "waits longer for the next prompt (1 s, doubling up to 16 s)"});
    } else {
      EXPECT_EQ(f.events, Events{}) << i;  // told once
    }
    EXPECT_FALSE(throttle.refused("127.0.0.2:40001")) << i;
    t.now += seconds(50);
  }
  const auto tenth = throttle.failed("127.0.0.2:40002", 1);
  EXPECT_TRUE(tenth.refused);
  EXPECT_EQ(tenth.events,
            Events{"address 127.0.0.2 refused for 15 min after 10 failed logons in 10 min"});
  EXPECT_EQ(throttle.refused("127.0.0.2:40003"), seconds(15 * 60));
  EXPECT_FALSE(throttle.refused("127.0.0.3:40000"));  // another caller logs on

  // A connection of the source still at its password goes too, untold.
  const auto late = throttle.failed("127.0.0.2:40001", 2);
  EXPECT_TRUE(late.refused);
  EXPECT_EQ(late.events, Events{});

  t.now += minutes(14);
  EXPECT_EQ(throttle.refused("127.0.0.2"), seconds(60));
  t.now += minutes(1);
  EXPECT_FALSE(throttle.refused("127.0.0.2"));
  const auto afresh = throttle.failed("127.0.0.2", 1);
  EXPECT_FALSE(afresh.refused);
  EXPECT_EQ(afresh.events.size(), 1u);  // its throttling starts again
}

// The window opens at a source's first failure; once it is over, the count
// starts again at the next failure.
TEST(LogonThrottle, OnlyFailuresWithinTheWindowCount) {
  Throttled t;
  LogonThrottle throttle = t.open();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(throttle.failed("10.1.1.1", 1).refused);
  t.now += minutes(6);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(throttle.failed("10.1.1.1", 1).refused);
  t.now += minutes(4);  // ten minutes since the first: the count starts again
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(throttle.failed("10.1.1.1", 1).refused) << i;
  EXPECT_FALSE(throttle.refused("10.1.1.1"));
  EXPECT_TRUE(throttle.failed("10.1.1.1", 1).refused);  // ten since then
}

TEST(LogonThrottle, ARestartLiftsNeitherARefusalNorTheCount) {
  Throttled t;
  {
    LogonThrottle throttle = t.open();
    for (int i = 0; i < 10; ++i) throttle.failed("192.0.2.7", 1);
    ASSERT_TRUE(throttle.refused("192.0.2.7"));
    for (int i = 0; i < 6; ++i) throttle.failed("192.0.2.8", 1);
  }
  t.now += minutes(5);
  LogonThrottle again = t.open();
  EXPECT_EQ(again.refused("192.0.2.7"), seconds(10 * 60));
  EXPECT_FALSE(again.refused("192.0.2.8"));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(again.failed("192.0.2.8", 1).refused) << i;
  EXPECT_TRUE(again.failed("192.0.2.8", 1).refused);

  t.now += minutes(11);
  LogonThrottle later = t.open();
  EXPECT_FALSE(later.refused("192.0.2.7"));
}

TEST(LogonThrottle, AClockSetBackDoesNotLengthenARefusal) {
  Throttled t;
  LogonThrottle throttle = t.open();
  for (int i = 0; i < 10; ++i) throttle.failed("192.0.2.9", 1);
  t.now -= std::chrono::hours(5);
  EXPECT_EQ(throttle.refused("192.0.2.9"), seconds(15 * 60));
}

TEST(LogonThrottle, EverySettingIsItsOwnAndTheEventSaysSo) {
  Throttled t;
  ThrottleSettings settings;
  settings.max_failures = 3;
  settings.window = seconds(60);
  settings.refusal = seconds(90);
  LogonThrottle throttle = t.open(settings);
  throttle.failed("10.0.0.9", 1);
  throttle.failed("10.0.0.9", 2);
  const auto third = throttle.failed("10.0.0.9", 3);
  EXPECT_TRUE(third.refused);
  EXPECT_EQ(third.events,
            Events{"address 10.0.0.9 refused for 90 s after 3 failed logons in 1 min"});
  EXPECT_EQ(throttle.refused("10.0.0.9"), seconds(90));
}

TEST(LogonThrottle, ExemptNetworksAreNeverRefused) {
  Throttled t;
  ThrottleSettings settings;
  settings.exempt = {"127.0.0.0/8", "2001:db8::/32"};
  LogonThrottle throttle = t.open(settings);
  for (int i = 0; i < 30; ++i) {
    const auto f = throttle.failed(i % 2 ? "127.0.0.2" : "[2001:db8:5::1]:23", 1);
    EXPECT_FALSE(f.refused);
    EXPECT_EQ(f.events, Events{});
    EXPECT_EQ(f.delay, seconds(1));  // the delay still holds
  }
  EXPECT_FALSE(throttle.refused("127.0.0.2"));
  for (int i = 0; i < 10; ++i) throttle.failed("128.0.0.1", 1);
  EXPECT_TRUE(throttle.refused("128.0.0.1"));

  for (const char* bad : {"127.0.0.0/33", "localhost", "10.0.0.0/", "::/129", "1.2.3.4/8x"}) {
    ThrottleSettings wrong;
    wrong.exempt = {bad};
    const auto refused = LogonThrottle::open(t.store(), wrong);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(),
              std::string("not an address nor a network (ADDR/BITS): '") + bad + "'");
  }
}

TEST(LogonThrottle, SettingsOutOfRangeAreRefused) {
  Throttled t;
  ThrottleSettings none;
  none.max_failures = 0;
  EXPECT_FALSE(LogonThrottle::open(t.store(), none));
  ThrottleSettings upside_down;
  upside_down.first_delay = seconds(20);
  EXPECT_FALSE(LogonThrottle::open(t.store(), upside_down));
  ThrottleSettings no_window;
  no_window.window = seconds(0);
  EXPECT_FALSE(LogonThrottle::open(t.store(), no_window));
}

struct SourceCase {
  const char* address;
  const char* source;
};

TEST(LogonThrottle, AddressesCountUnderTheirSource) {
  const SourceCase cases[] = {
      {"127.0.0.2", "127.0.0.2"},
      {"127.0.0.2:4711", "127.0.0.2"},
      {"[2001:db8:1:2:3:4:5:6]:23", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"[::ffff:10.0.0.1]:23", "10.0.0.1"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const SourceCase& c : cases) EXPECT_EQ(LogonThrottle::source_of(c.address), c.source);

  Throttled t;
  LogonThrottle throttle = t.open();
  for (int i = 0; i < 10; ++i) {
    throttle.failed("[2001:db8:1:2::" + std::to_string(i + 1) + "]:23", 1);
  }
  EXPECT_TRUE(throttle.refused("2001:db8:1:2::99"));
  EXPECT_FALSE(throttle.refused("2001:db8:1:3::1"));
  for (int i = 0; i < 10; ++i) throttle.failed(i % 2 ? "10.0.0.1" : "::ffff:10.0.0.1", 1);
  EXPECT_TRUE(throttle.refused("10.0.0.1:5000"));
}

}  // namespace

namespace {

struct HoldCase {
  int failures;  // on the account, from any address, within its window
  int hold;      // seconds each further attempt at it waits for its answer
};

// Guessing one account from many addresses: past a few failures each
// attempt at it waits longer, right or wrong; the owner is slowed, never
// locked out, and the slowdown is told once per window.
TEST(LogonThrottle, AnAccountGuessedFromManyAddressesMakesEachAttemptWait) {
  Throttled t;
  LogonThrottle throttle = t.open();
  const HoldCase cases[] = {{0, 0}, {4, 0}, {5, 1}, {6, 2}, {7, 4}, {8, 8}, {9, 8}, {40, 8}};
  int made = 0;
  for (const HoldCase& c : cases) {
    for (; made < c.failures; ++made) {
      const auto f = throttle.failed("10.2.0." + std::to_string(made), 1, "Alice");
      const bool told = std::any_of(f.events.begin(), f.events.end(), [](const std::string& e) {
        return e.starts_with("account Alice: 5 failed logons in 5 min from any address");
      });
      EXPECT_EQ(told, made + 1 == 5) << made;
      EXPECT_FALSE(f.refused) << made;  // no address failed often enough
    }
    EXPECT_EQ(throttle.hold("alice"), seconds(c.hold)) << c.failures;
  }
  EXPECT_EQ(throttle.hold("bob"), seconds(0));  // another account is not slowed
  t.now += minutes(5);                          // the account's window is over
  EXPECT_EQ(throttle.hold("ALICE"), seconds(0));
}

TEST(LogonThrottle, ManyFailuresOnTheWholeBoardDelayEveryFailureALittle) {
  Throttled t;
  ThrottleSettings settings;
  settings.board_failures = 20;
  settings.max_failures = 1000;
  LogonThrottle throttle = t.open(settings);
  int told = 0;
  for (int i = 0; i < 60; ++i) {
    const auto f = throttle.failed("10.3." + std::to_string(i) + ".1", 1);
    const bool board = std::any_of(f.events.begin(), f.events.end(), [](const std::string& e) {
      return e.find("failed logons on the board in 1 min: each failure waits 2 s more") !=
             std::string::npos;
    });
    told += board ? 1 : 0;
    // The 20th within a minute on: 2 s more; a minute later, counted anew.
    const bool slowed = (i >= 19 && i < 40) || i >= 59;
    EXPECT_EQ(f.delay, seconds(slowed ? 3 : 1)) << i;
    if (i == 39) t.now += minutes(1);
  }
  EXPECT_EQ(told, 2);
  // Quiet for a window: back to the connection's own delay.
  t.now += minutes(2);
  EXPECT_EQ(throttle.failed("10.4.0.1", 1).delay, seconds(1));
}

}  // namespace
