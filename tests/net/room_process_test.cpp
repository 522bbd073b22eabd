// board serve with a room of callers on plain sockets: a line reaches every
// one of them byte for byte the same, whether the loop writes to them alone
// or its write threads beside it.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

const std::string& example = ttest::example_dir();
using ttest::ServeProcess;
using ttest::SocketCaller;

constexpr int room = 20;  // more than a turn's writes the loop makes alone

std::string name_of(int i) { return "caller" + std::to_string(i); }

// What each caller but the first was shown of the first one's two lines.
std::vector<std::string> room_hears(const std::string& accounts, const std::string& threads) {
  ServeProcess board(example, accounts, {"--write-threads", threads});
  std::vector<std::unique_ptr<SocketCaller>> callers;
  for (int i = 0; i < room; ++i) {
    callers.push_back(std::make_unique<SocketCaller>(board.port()));
    SocketCaller& c = *callers.back();
    EXPECT_TRUE(c.wait_for("Name: ")) << c.received();
    c.send(name_of(i) + "\r\n" + name_of(i) + " password\r\n");
    EXPECT_TRUE(c.wait_for("Welcome, " + name_of(i) + ".")) << c.received();
  }
  const std::string last_joined = name_of(room - 1) + " has joined the teleconference.";
  std::vector<size_t> mark;
  for (int i = 0; i < room - 1; ++i) {
    EXPECT_TRUE(callers[static_cast<size_t>(i)]->wait_for(last_joined));
    mark.push_back(callers[static_cast<size_t>(i)]->received().size());
  }
  callers[0]->send("Hello ~1colorful ~2room\r\n");
  callers[0]->send("and goodbye\r\n");
  std::vector<std::string> heard;
  const std::string end = name_of(0) + ": and goodbye";
  for (int i = 1; i < room - 1; ++i) {
    SocketCaller& c = *callers[static_cast<size_t>(i)];
    EXPECT_TRUE(c.wait_for(end)) << c.received();
    const size_t at = c.received().find(end, mark[static_cast<size_t>(i)]);
    heard.push_back(c.received().substr(mark[static_cast<size_t>(i)],
                                        at + end.size() - mark[static_cast<size_t>(i)]));
  }
  board.signal(SIGTERM);
  EXPECT_EQ(ttest::exit_code(board.wait_exit()), 0) << board.log();
  return heard;
}

TEST(Room, ALineReachesEveryCallerTheSameWhetherWrittenOnTheLoopOrBesideIt) {
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts";
  for (int i = 0; i < room; ++i) {
    ttest::add_account(accounts, name_of(i), name_of(i) + " password",
                       {"--keys", "COLOR", "--terminal", "cp437"});
  }
  const std::vector<std::string> alone = room_hears(accounts, "0");
  const std::vector<std::string> beside = room_hears(accounts, "3");
  ASSERT_FALSE(alone.empty());
  EXPECT_NE(alone.front().find(name_of(0) + ": Hello \x1b["), std::string::npos) << alone.front();
  for (const std::string& heard : alone) EXPECT_EQ(heard, alone.front());
  EXPECT_EQ(beside, alone);
}

}  // namespace
