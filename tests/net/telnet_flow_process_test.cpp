// board serve with a telnet caller who pastes far more than a turn's share:
// the others' lines still get through, and a caller who stops reading gets
// everything later, in order.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/process.h"

namespace {

using ttest::ServeProcess;
using ttest::SocketCaller;

// What alice pastes: numbered lines, far more bytes than one turn reads;
// padded, far more than the sockets between the board and a caller hold.
constexpr int paste_lines = 25000;

std::string paste_line(int n, size_t pad = 0) {
  char line[16];
  std::snprintf(line, sizeof line, "f %06d", n);
  return line + std::string(pad, '.');
}

std::string paste(size_t pad = 0) {
  std::string all;
  all.reserve(static_cast<size_t>(paste_lines) * (10 + pad));
  for (int n = 0; n < paste_lines; ++n) all += paste_line(n, pad) + "\r\n";
  return all;
}

// A board with three callers on line, who may fall megabytes behind while
// the paste goes by.
class TelnetFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"alice", "bob", "carol"}) {
      ttest::add_account(accounts_, name, std::string(name) + " password", {"--terminal", "cp437"});
    }
  }

  void log_on(SocketCaller& caller, const std::string& name) {
    ASSERT_TRUE(caller.wait_for("Name: ")) << caller.received();
    caller.send(name + "\r\n" + name + " password\r\n");
    ASSERT_TRUE(caller.wait_for("Welcome, " + name + ".")) << caller.received();
  }

  ttest::TempDir dir_;
  const std::string accounts_ = dir_.path + "/accounts";
  ServeProcess board_{ttest::example_dir(), accounts_, {"--max-buffered", "67108864"}};
};

TEST_F(TelnetFlow, APasteOfMegabytesDoesNotHoldUpAnotherCallersLine) {
  SocketCaller alice(board_.port()), bob(board_.port()), carol(board_.port());
  log_on(alice, "alice");
  log_on(bob, "bob");
  log_on(carol, "carol");
  const size_t before = carol.received().size();

  // With the board stopped, alice's paste fills her socket on the board's
  // side (what her own socket still holds proves it full) and bob's line
  // waits behind it; then both are there at the board's next turn.
  board_.signal(SIGSTOP);
  const std::string all = paste();
  std::thread typist([&] { alice.send(all); });
  const auto end = std::chrono::steady_clock::now() + ttest::deadline;
  while (alice.unsent() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool filled = alice.unsent() > 0;
  bob.send("bob here\r\n");
  board_.signal(SIGCONT);

  ASSERT_TRUE(filled) << "alice's paste never filled the board's side of her socket";
  ASSERT_TRUE(carol.wait_for("bob: bob here")) << board_.log();
  // A turn reads a share of alice's paste and then bob's line: far fewer of
  // her lines come first than her socket held.
  const size_t bobs = carol.received().find("bob: bob here", before);
  const std::string ahead = carol.received().substr(before, bobs - before);
  EXPECT_EQ(ahead.find("alice: " + paste_line(3000)), std::string::npos)
      << "bob's line waited for all that alice's socket held";
  EXPECT_TRUE(ttest::wait_for_paste(carol, "alice: " + paste_line(paste_lines - 1)));
  typist.join();
  board_.signal(SIGTERM);
  EXPECT_EQ(ttest::exit_code(board_.wait_exit()), 0) << board_.log();
}

TEST_F(TelnetFlow, ACallerWhoStopsReadingGetsThePasteWholeAndInOrderLater) {
  SocketCaller alice(board_.port()), carol(board_.port());
  log_on(alice, "alice");
  log_on(carol, "carol");
  const size_t pad = 80;  // some 2.5 MB for carol, more than the sockets hold
  const size_t before = carol.received().size();
  // carol reads nothing while the paste goes by: the board's sends to her
  // fill her socket and leave the rest queued, written as she reads.
  const std::string all = paste(pad);
  std::thread typist([&] { alice.send(all); });
  const bool echoed = ttest::wait_for_paste(alice, "alice: " + paste_line(paste_lines - 1, pad));
  typist.join();
  ASSERT_TRUE(echoed);
  ASSERT_TRUE(ttest::wait_for_paste(carol, "alice: " + paste_line(paste_lines - 1, pad)))
      << board_.log();

  const std::string got = carol.received().substr(before);
  size_t at = 0;
  for (int n = 0; n < paste_lines; ++n) {
    const std::string line = "alice: " + paste_line(n, pad);
    const size_t found = got.find(line, at);
    ASSERT_NE(found, std::string::npos) << "lost or out of order: " << line;
    at = found + line.size();
  }
  board_.signal(SIGTERM);
  EXPECT_EQ(ttest::exit_code(board_.wait_exit()), 0) << board_.log();
}

}  // namespace
