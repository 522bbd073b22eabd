// board serve with a room of callers of every way in (plain sockets on
// telnet, libssh's client on SSH, the page's WebSocket): a line reaches
// every one of them byte for byte the same, whether the loop writes to them
// alone or its write threads beside it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/ssh_caller.h"
#include "support/web_caller.h"

namespace {

const std::string& example = ttest::example_dir();
using ttest::ServeProcess;
using ttest::SocketCaller;
using ttest::SshCaller;
using ttest::WebCaller;

constexpr int per_way = 20;  // more than a turn's writes the loop makes alone
const char* const ways[] = {"telnet", "ssh", "web"};

std::string name_of(const std::string& way, int i) { return way + std::to_string(i); }

// One caller of the room, whatever way it came: what it was sent so far, and
// a wait for text in it.
struct Member {
  std::string way;
  std::function<const std::string&()> received;
  std::function<bool(const std::string&)> wait_for;
  std::shared_ptr<void> keep;  // the caller itself
};

Member telnet_member(int port, const std::string& name) {
  auto c = std::make_shared<SocketCaller>(port);
  EXPECT_TRUE(c->wait_for("Name: ")) << c->received();
  c->send(name + "\r\n" + name + " password\r\n");
  return {"telnet", [c]() -> const std::string& { return c->received(); },
          [c](const std::string& text) { return c->wait_for(text); }, c};
}

Member ssh_member(int port, const std::string& name) {
  auto c = std::make_shared<SshCaller>(port);
  EXPECT_TRUE(c->log_on(name, name + " password")) << c->error();
  return {"ssh", [c]() -> const std::string& { return c->received(); },
          [c](const std::string& text) { return c->wait_for(text); }, c};
}

Member web_member(int port, const std::string& name) {
  auto c = std::make_shared<WebCaller>(port, 80, 24);
  EXPECT_TRUE(c->wait_for("Name: ")) << c->received();
  c->type(name + "\r");
  EXPECT_TRUE(c->wait_for("Password: ")) << c->received();
  c->type(name + " password\r");
  return {"web", [c]() -> const std::string& { return c->received(); },
          [c](const std::string& text) { return c->wait_for(text); }, c};
}

// What each caller but the first and the last was shown of the first one's
// two lines, in the order they joined.
std::vector<std::string> room_hears(const std::string& config, const std::string& accounts,
                                    const std::string& threads) {
  ServeProcess board(config, accounts,
                     {"--write-threads", threads, "--ssh", "127.0.0.1:0", "--web", "127.0.0.1:0"});
  std::vector<Member> room;
  for (const std::string way : ways) {
    for (int i = 0; i < per_way; ++i) {
      const std::string name = name_of(way, i);
      room.push_back(way == "telnet" ? telnet_member(board.port(), name)
                     : way == "ssh"  ? ssh_member(board.ssh_port(), name)
                                     : web_member(board.web_port(), name));
      EXPECT_TRUE(room.back().wait_for("Welcome, " + name + ".")) << room.back().received();
    }
  }
  const std::string last_joined = name_of("web", per_way - 1) + " has joined the teleconference.";
  std::vector<size_t> mark;
  for (size_t i = 0; i + 1 < room.size(); ++i) {
    EXPECT_TRUE(room[i].wait_for(last_joined)) << room[i].way << i << room[i].received();
    mark.push_back(room[i].received().size());
  }
  const auto& first = *static_cast<SocketCaller*>(room[0].keep.get());
  first.send("Hello ~1colorful ~2room\r\n");
  first.send("and goodbye\r\n");
  std::vector<std::string> heard;
  const std::string end = name_of("telnet", 0) + ": and goodbye";
  for (size_t i = 1; i + 1 < room.size(); ++i) {
    Member& c = room[i];
    EXPECT_TRUE(c.wait_for(end)) << c.way << i << c.received();
    const size_t at = c.received().find(end, mark[i]);
    heard.push_back(at == std::string::npos
                        ? std::string()
                        : c.way + ": " + c.received().substr(mark[i], at + end.size() - mark[i]));
  }
  board.signal(SIGTERM);
  EXPECT_EQ(ttest::exit_code(board.wait_exit()), 0) << board.log();
  return heard;
}

TEST(Room, ALineReachesEveryCallerTheSameWhetherWrittenOnTheLoopOrBesideIt) {
  ttest::TempDir dir;
  const std::string config = dir.path + "/config";
  const std::string accounts = dir.path + "/accounts";
  std::filesystem::create_directory(config);
  for (const char* file : {"QOVRAN.MDF", "QOVRAN.MSG"}) {
    std::filesystem::copy_file(example + "/" + file, config + "/" + file);
  }
  for (const std::string way : ways) {
    for (int i = 0; i < per_way; ++i) {
      ttest::add_account(accounts, name_of(way, i), name_of(way, i) + " password",
                         {"--keys", "COLOR", "--terminal", way == "telnet" ? "cp437" : "utf8"});
    }
  }
  const std::vector<std::string> alone = room_hears(config, accounts, "0");
  const std::vector<std::string> beside = room_hears(config, accounts, "3");
  ASSERT_EQ(alone.size(), size_t{3 * per_way - 2});
  // Each way's callers heard the same bytes, and the line in color.
  for (size_t i = 0; i < alone.size(); ++i) {
    const size_t way_first = i < per_way - 1 ? 0 : ((i + 1) / per_way) * per_way - 1;
    EXPECT_EQ(alone[i], alone[way_first]) << i;
    EXPECT_NE(alone[i].find(name_of("telnet", 0) + ": Hello \x1b["), std::string::npos) << alone[i];
  }
  EXPECT_EQ(beside, alone);
}

}  // namespace
