// board serve under a flood of connections and of password guesses from one
// address, with callers from others (127.0.0.2 and up stand for other
// machines).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/process.h"

namespace {

const std::string& example = ttest::example_dir();
using ttest::exit_code;

using ttest::ServeProcess;
using ttest::SocketCaller;

TEST(Flood, ACallerLogsOnWhileAnotherAddressHoldsHundredsOfHalfOpenConnections) {
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts";
  ttest::add_account(accounts, "alice", "alice password", {"--terminal", "cp437"});
  ServeProcess board(example, accounts);
  std::vector<std::unique_ptr<SocketCaller>> flood;
  for (int i = 0; i < 300; ++i) {
    flood.push_back(std::make_unique<SocketCaller>(board.port(), "127.0.0.2"));
  }
  // The first few wait at the name prompt, the rest are turned away.
  ASSERT_TRUE(flood.front()->wait_for("Name: "));
  ASSERT_TRUE(flood.back()->wait_for("Too many connections from your address are logging on."))
      << flood.back()->received();
  EXPECT_TRUE(flood.back()->wait_closed());

  SocketCaller alice(board.port());
  ASSERT_TRUE(alice.wait_for("Name: "));
  alice.send("alice\r\nalice password\r\n");
  ASSERT_TRUE(alice.wait_for("Welcome, alice.")) << alice.received();

  // One line for the first refusal; the rest are counted for a summary.
  ASSERT_TRUE(board.wait_for_log("board: logon name=alice")) << board.log();
  EXPECT_EQ(qtest::occurrences(board.log(), "refused peer=127.0.0.2:"), 1u) << board.log();
  board.signal(SIGTERM);
  EXPECT_TRUE(alice.wait_for("The board is shutting down. Goodbye."));
  EXPECT_EQ(exit_code(board.wait_exit()), 0) << board.log();
}

TEST(Flood, TheTenthFailedLogonFromOneAddressGetsItRefusedWhileAnotherLogsOn) {
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts";
  ttest::add_account(accounts, "alice", "alice password", {"--terminal", "cp437"});
  ServeProcess board(example, accounts, {"--max-failures", "4", "--logon-delay", "0"});
  std::vector<std::unique_ptr<SocketCaller>> guessers;
  for (int guess = 1; guess <= 10; ++guess) {
    if (guess % 4 == 1) {
      guessers.push_back(std::make_unique<SocketCaller>(board.port(), "127.0.0.2"));
    }
    SocketCaller& g = *guessers.back();
    ASSERT_TRUE(g.wait_for("Name: ")) << g.received();
    g.send("alice\r\nguess " + std::to_string(guess) + "\r\n");
    ASSERT_TRUE(g.wait_for("Logon failed.\r\n")) << g.received();
  }
  EXPECT_TRUE(guessers.back()->wait_for("Too many failed logons. Goodbye.\r\n"));
  EXPECT_TRUE(guessers.back()->wait_closed());

  SocketCaller refused(board.port(), "127.0.0.2");
  EXPECT_TRUE(refused.wait_for("Too many failed logons from your address."));
  EXPECT_TRUE(refused.wait_closed());
  SocketCaller alice(board.port(), "127.0.0.3");
  ASSERT_TRUE(alice.wait_for("Name: "));
  alice.send("alice\r\nalice password\r\n");
  ASSERT_TRUE(alice.wait_for("Welcome, alice.")) << alice.received();

  ASSERT_TRUE(board.wait_for_log("board: logon name=alice")) << board.log();
  EXPECT_EQ(qtest::occurrences(board.log(), "address 127.0.0.2 refused"), 1u) << board.log();
  EXPECT_EQ(board.log().find("guess"), std::string::npos) << "no password in the log";
  board.signal(SIGTERM);
  EXPECT_EQ(exit_code(board.wait_exit()), 0) << board.log();
}

// Silent connections from sixteen addresses, and hundreds from this
// machine's own loopback address, which is no longer exempt: a caller from
// another address is let in and logs on.
TEST(Flood, SilentConnectionsFromManyAddressesAndFromLoopbackLeaveRoomForAnother) {
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts";
  ttest::add_account(accounts, "alice", "alice password", {"--terminal", "cp437"});
  ServeProcess board(example, accounts);
  std::vector<std::unique_ptr<SocketCaller>> flood;
  for (int a = 0; a < 16; ++a) {
    for (int i = 0; i < 4; ++i) {
      flood.push_back(std::make_unique<SocketCaller>(board.port(), "127.0.1." + std::to_string(a)));
    }
  }
  for (int i = 0; i < 300; ++i) flood.push_back(std::make_unique<SocketCaller>(board.port()));
  ASSERT_TRUE(flood.back()->wait_for("Too many ")) << flood.back()->received();
  EXPECT_TRUE(flood.back()->wait_closed());

  SocketCaller alice(board.port(), "127.0.0.99");
  ASSERT_TRUE(alice.wait_for("Name: ")) << alice.received();
  alice.send("alice\r\nalice password\r\n");
  ASSERT_TRUE(alice.wait_for("Welcome, alice.")) << alice.received();
  board.signal(SIGTERM);
  EXPECT_EQ(exit_code(board.wait_exit()), 0) << board.log();
}

// Slow requests to the web way in count against the same budget: they take
// no more than their addresses' share of places and descriptors, telnet
// callers log on meanwhile, and the refusals are summed up, not logged one
// by one.
TEST(Flood, SlowWebRequestsLeaveTelnetLogonsWorkingAndTheLogShort) {
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts";
  ttest::add_account(accounts, "alice", "alice password", {"--terminal", "cp437"});
  // The board gets the 1,024 descriptors a unit without LimitNOFILE gets:
  // fewer than the requests, so an uncounted flood would take them all.
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_GE(mine.rlim_max, 1200u) << "the test itself needs more descriptors than the board";
  rlimit board_limit = mine;
  board_limit.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &board_limit), 0);
  ServeProcess board(example, accounts, {"--web", "127.0.0.1:0"});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mine), 0);
  const int web = board.web_port();
  ASSERT_GT(web, 0) << board.log();
  std::vector<std::unique_ptr<SocketCaller>> slow;
  for (int i = 0; i < 1100; ++i) {
    slow.push_back(std::make_unique<SocketCaller>(web, i % 2 == 0 ? "127.0.0.2" : "127.0.0.3"));
    slow.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // and never the end
  }
  EXPECT_TRUE(slow.back()->wait_closed()) << "past its address's share, refused at once";
  SocketCaller alice(board.port(), "127.0.0.4");
  ASSERT_TRUE(alice.wait_for("Name: ")) << alice.received();
  alice.send("alice\r\nalice password\r\n");
  ASSERT_TRUE(alice.wait_for("Welcome, alice.")) << alice.received();
  ASSERT_TRUE(board.wait_for_log("board: logon name=alice")) << board.log();
  const size_t lines = qtest::occurrences(board.log(), "\n");
  EXPECT_LT(lines, 100u) << board.log();
  EXPECT_GE(qtest::occurrences(board.log(), "refused peer=127.0.0."), 1u) << board.log();
  board.signal(SIGTERM);
  EXPECT_EQ(exit_code(board.wait_exit()), 0) << board.log();
}

}  // namespace
