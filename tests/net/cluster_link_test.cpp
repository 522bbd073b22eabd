// The broker connection on a loop of the test's own, against a redis-server
// of its own: answers in the order asked, bytes kept as they are, a broker
// that stops answering noticed by its silence (an answer waiting to be read
// is none), one that is not there by the refused connect; and the broker
// addresses --cluster takes.
#include "board/net/cluster_link.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <uv.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/redis.h"

namespace {

using board::BrokerConnection;
using board::BrokerReply;

// A loop kept running by a handle of its own, as the server's signals keep
// the board's: the connection never does.
struct Loop {
  Loop() {
    uv_loop_init(&loop);
    uv_timer_init(&loop, &keep);
    uv_timer_start(
        &keep, [](uv_timer_t*) {}, 1000, 1000);
  }
  ~Loop() {
    uv_close(reinterpret_cast<uv_handle_t*>(&keep), nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
  }
  // Turns the loop until done() or the deadline; whether done.
  bool until(const std::function<bool()>& done, const std::function<void()>& each = {}) {
    const auto end = std::chrono::steady_clock::now() + ttest::deadline;
    while (!done() && std::chrono::steady_clock::now() < end) {
      uv_run(&loop, UV_RUN_NOWAIT);
      if (each) each();
      poll(nullptr, 0, 5);
    }
    return done();
  }
  uv_loop_t loop{};
  uv_timer_t keep{};
};

board::BrokerAddress address_of(const std::string& url) {
  auto parsed = board::parse_broker_address(url);
  EXPECT_TRUE(parsed.ok()) << url;
  return parsed.ok() ? *parsed : board::BrokerAddress{};
}

TEST(BrokerConnection, AnswersComeInTheOrderAskedWithTheirBytesAsSent) {
  ttest::RedisServer broker;
  const board::BrokerAddress where = address_of(broker.url());
  Loop loop;
  bool up = false;
  std::optional<std::string> down;
  BrokerConnection c(
      &loop.loop, where, [&] { up = true; }, [&](const std::string& why) { down = why; });
  c.open();
  // Asked before the connection is up: sent once it is.
  std::vector<long long> counts;
  for (int i = 0; i < 200; ++i) {
    c.send({"INCR", "counter"}, [&](const BrokerReply& r) { counts.push_back(r.integer); });
  }
  const std::string bytes("a\0b\r\n\xff\x1b[0m", 10);
  std::string got;
  c.send({"SET", "bytes", bytes}, nullptr);
  c.send({"GET", "bytes"}, [&](const BrokerReply& r) { got = r.text; });
  ASSERT_TRUE(loop.until([&] { return !got.empty() || down; })) << down.value_or("");
  EXPECT_TRUE(up);
  ASSERT_EQ(counts.size(), 200u);
  for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], static_cast<long long>(i + 1));
  EXPECT_EQ(got, bytes);
  BrokerReply error;
  c.send({"NO-SUCH-COMMAND"}, [&](const BrokerReply& r) { error = r; });
  ASSERT_TRUE(loop.until([&] { return error.type != BrokerReply::Type::nil; }));
  EXPECT_EQ(error.type, BrokerReply::Type::error);
  EXPECT_FALSE(down) << *down;
  c.close("done");
  EXPECT_EQ(down.value_or(""), "done");
}

TEST(BrokerConnection, ABrokerThatStopsAnsweringIsNoticedByItsSilence) {
  ttest::RedisServer broker;
  const board::BrokerAddress where = address_of(broker.url());
  Loop loop;
  bool up = false;
  std::optional<std::string> down;
  BrokerConnection c(
      &loop.loop, where, [&] { up = true; }, [&](const std::string& why) { down = why; });
  c.open();
  ASSERT_TRUE(loop.until([&] { return up || down; }));
  ASSERT_TRUE(up) << down.value_or("");
  broker.signal(SIGSTOP);
  bool answered = false;
  c.send({"PING"}, [&](const BrokerReply&) { answered = true; });
  // The socket stays open: only the missing answer tells.
  EXPECT_TRUE(
      loop.until([&] { return down.has_value(); },
                 [&] { c.watch(BrokerConnection::Clock::now(), std::chrono::milliseconds(300)); }));
  broker.signal(SIGCONT);
  EXPECT_FALSE(answered);
  EXPECT_EQ(down.value_or(""), "no answer for 300 ms");
  EXPECT_TRUE(c.closed());
  // And it connects again once the broker answers.
  up = false;
  c.open();
  EXPECT_TRUE(loop.until([&] { return up; }));
}

TEST(BrokerConnection, AnAnswerThatCameInTimeIsNoSilenceThoughTheLoopIsLateToReadIt) {
  ttest::RedisServer broker;
  const board::BrokerAddress where = address_of(broker.url());
  Loop loop;
  bool up = false;
  std::optional<std::string> down;
  BrokerConnection c(
      &loop.loop, where, [&] { up = true; }, [&](const std::string& why) { down = why; });
  c.open();
  ASSERT_TRUE(loop.until([&] { return up || down; }));
  ASSERT_TRUE(up) << down.value_or("");
  bool answered = false;
  c.send({"SET", "late", "yes"}, [&](const BrokerReply&) { answered = true; });
  uv_run(&loop.loop, UV_RUN_NOWAIT);  // written out
  // The broker has answered (another client sees what it did, and the
  // broker answers in order) while this loop stands still, as a process on
  // a loaded machine does; its timers then run before it reads.
  const auto end = std::chrono::steady_clock::now() + ttest::deadline;
  while (broker.command("GET late").find("yes") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    poll(nullptr, 0, 10);
  }
  c.watch(BrokerConnection::Clock::now() + std::chrono::hours(1), std::chrono::milliseconds(300));
  EXPECT_FALSE(down) << *down;
  EXPECT_TRUE(loop.until([&] { return answered || down; }));
  EXPECT_TRUE(answered);
}

// Opens a connection to url and runs the loop until it gives up: why it is
// down, or none when it came up instead or said nothing in time.
std::optional<std::string> why_it_is_down(const std::string& url) {
  const board::BrokerAddress where = address_of(url);
  Loop loop;
  bool up = false;
  std::optional<std::string> down;
  BrokerConnection c(
      &loop.loop, where, [&] { up = true; }, [&](const std::string& why) { down = why; });
  c.open();
  if (!loop.until([&] { return up || down.has_value(); }) || up) return std::nullopt;
  return down;
}

TEST(BrokerConnection, ABrokerThatRefusesThePingIsNotUp) {
  ttest::RedisServer broker({"--requirepass", "not given"});
  const std::optional<std::string> down = why_it_is_down(broker.url());
  ASSERT_TRUE(down.has_value());
  EXPECT_NE(down->find("the broker refused: NOAUTH"), std::string::npos) << *down;
}

TEST(BrokerConnection, ABrokerNotThereIsARefusedConnect) {
  std::string url;
  {
    ttest::RedisServer gone;
    url = gone.url();
  }
  const std::optional<std::string> down = why_it_is_down(url);
  ASSERT_TRUE(down.has_value());
  EXPECT_NE(down->find("cannot connect"), std::string::npos) << *down;
}

TEST(BrokerAddress, ParsesWhatClusterTakes) {
  struct Case {
    std::string url;
    bool good;
    int family;
    int port;
  };
  const std::vector<Case> cases = {
      {"redis://127.0.0.1:6390", true, AF_INET, 6390},
      {"redis://127.0.0.1", true, AF_INET, 6379},
      {"redis://localhost:7000/", true, 0, 7000},
      {"redis://[::1]:6391", true, AF_INET6, 6391},
      {"redis://[::1]", true, AF_INET6, 6379},
      {"http://127.0.0.1:6379", false, 0, 0},
      {"redis://", false, 0, 0},
      {"redis://[::1]x", false, 0, 0},
      {"redis://127.0.0.1:", false, 0, 0},
      {"redis://127.0.0.1:port", false, 0, 0},
  };
  for (const Case& k : cases) {
    const auto parsed = board::parse_broker_address(k.url);
    EXPECT_EQ(parsed.ok(), k.good) << k.url;
    if (!parsed.ok()) {
      EXPECT_NE(parsed.error().message().find(k.url), std::string::npos);
      continue;
    }
    const auto& a = parsed->address;
    if (k.family != 0) {
      EXPECT_EQ(a.ss_family, k.family) << k.url;
    }
    const uint16_t port = a.ss_family == AF_INET
                              ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                              : reinterpret_cast<const sockaddr_in6&>(a).sin6_port;
    EXPECT_EQ(ntohs(port), k.port) << k.url;
  }
}

}  // namespace
