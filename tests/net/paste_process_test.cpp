// board serve with callers on every way in who paste, and who read slowly:
// Debian's telnet and OpenSSH's client on pseudo-terminals read by libvterm,
// libssh's client and the page's WebSocket on sockets with small receive
// buffers. Every line reaches every caller whole and in order, and a
// caller's own line is drawn once, over its echo and nobody else's line.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"
#include "support/process.h"
#include "support/ssh_caller.h"
#include "support/web_caller.h"

namespace {

const std::string& example = ttest::example_dir();
using ttest::Screen;
using ttest::ServeProcess;
using ttest::SocketCaller;
using ttest::TelnetScreen;

// A board of its own serving telnet, SSH and the web, with alice (UTF-8),
// and bob and paster (CP437), whose terminals are kept in their accounts so
// that nobody waits for a menu.
struct Board {
  ttest::TempDir dir;
  std::string config = dir.path + "/config";
  std::string accounts = dir.path + "/accounts";
  std::unique_ptr<ServeProcess> serve;

  // listeners: accounts listener0 and on, beside those three (CP437).
  explicit Board(int listeners = 0) {
    std::filesystem::create_directory(config);
    for (const char* file : {"QOVRAN.MDF", "QOVRAN.MSG"}) {
      std::filesystem::copy_file(example + "/" + file, config + "/" + file);
    }
    ttest::add_account(accounts, "alice", "alice password",
                       {"--keys", "COLOR", "--terminal", "utf8"});
    std::vector<std::string> names = {"bob", "paster"};
    for (int i = 0; i < listeners; ++i) names.push_back("listener" + std::to_string(i));
    for (const std::string& name : names) {
      ttest::add_account(accounts, name, name + " password",
                         {"--keys", "COLOR", "--terminal", "cp437"});
    }
    serve = std::make_unique<ServeProcess>(
        config, accounts, std::vector<std::string>{"--ssh", "127.0.0.1:0", "--web", "127.0.0.1:0"});
  }
  ~Board() {
    serve->signal(SIGTERM);
    EXPECT_EQ(ttest::exit_code(serve->wait_exit()), 0) << serve->log();
  }

  // A telnet caller on a plain socket, on line and past the welcome.
  std::unique_ptr<SocketCaller> socket_caller(const std::string& name, const std::string& from) {
    auto c = std::make_unique<SocketCaller>(serve->port(), from);
    EXPECT_TRUE(c->wait_for("Name: ")) << c->received();
    c->send(name + "\r\n" + name + " password\r\n");
    EXPECT_TRUE(c->wait_for("Welcome, " + name + ".")) << c->received();
    return c;
  }
};

// OpenSSH's client as alice.
std::vector<std::string> openssh(int port) {
  return ttest::openssh(port, "alice", "alice password", {"-tt"});
}

const std::vector<std::string> xterm = {"TERM=xterm-256color", "LANG=C.UTF-8"};

// --- a caller's own line, at every width that matters, on every way in ---

// Alice on one way in: what she types and sees on a screen as wide as her
// window.
class Alice {
 public:
  virtual ~Alice() = default;
  virtual void type(const std::string& keys) = 0;
  // Waits until the screen is as done says.
  virtual bool wait_until(const std::function<bool(const Screen&)>& done) = 0;
};

class TerminalAlice final : public Alice {
 public:
  TerminalAlice(const std::vector<std::string>& command, int width)
      : client_(command, xterm, true, width) {}
  void type(const std::string& keys) override { client_.type(keys); }
  bool wait_until(const std::function<bool(const Screen&)>& done) override {
    return client_.wait_until(done);
  }

 private:
  TelnetScreen client_;
};

class WebAlice final : public Alice {
 public:
  WebAlice(int port, int width) : caller_(port, width, TelnetScreen::rows), screen_(50, width) {}
  void type(const std::string& keys) override { caller_.type(keys); }
  bool wait_until(const std::function<bool(const Screen&)>& done) override {
    const auto end = std::chrono::steady_clock::now() + ttest::deadline;
    while (!done(screen_)) {
      const size_t before = caller_.received().size();
      const bool open = caller_.read_some(50);
      screen_.feed(std::string_view(caller_.received()).substr(before));
      if (!open || std::chrono::steady_clock::now() >= end) return done(screen_);
    }
    return true;
  }

 private:
  ttest::WebCaller caller_;
  Screen screen_;
};

struct WidthCase {
  const char* name;
  const char* way;  // telnet, ssh, web
  int width;
};
void PrintTo(const WidthCase& row, std::ostream* out) { *out << row.name; }

class OwnLine : public ::testing::TestWithParam<WidthCase> {};

TEST_P(OwnLine, IsDrawnOnceOverItsEchoAndTheLineBeforeStays) {
  const WidthCase& row = GetParam();
  Board b;
  std::unique_ptr<Alice> alice;
  const std::string way = row.way;
  if (way == "telnet") {
    alice = std::make_unique<TerminalAlice>(
        std::vector<std::string>{"telnet", "127.0.0.1", std::to_string(b.serve->port())},
        row.width);
    alice->wait_until([](const Screen& s) { return s.find("Name: ").first >= 0; });
    alice->type("alice\r");
    alice->wait_until([](const Screen& s) { return s.find("Password: ").first >= 0; });
    alice->type("alice password\r");
  } else if (way == "ssh") {
    alice = std::make_unique<TerminalAlice>(openssh(b.serve->ssh_port()), row.width);
  } else {
    alice = std::make_unique<WebAlice>(b.serve->web_port(), row.width);
    alice->wait_until([](const Screen& s) { return s.find("Name: ").first >= 0; });
    alice->type("alice\r");
    alice->wait_until([](const Screen& s) { return s.find("Password: ").first >= 0; });
    alice->type("alice password\r");
  }
  ASSERT_TRUE(
      alice->wait_until([](const Screen& s) { return s.find("Welcome, alice.").first >= 0; }));
  auto bob = b.socket_caller("bob", "127.0.0.2");
  const int w = row.width;
  int round = 0;
  for (const int columns : {w - 1, w, w + 1, 2 * w, 2 * w + 1}) {
    const std::string before = "bob: before " + std::to_string(++round);
    bob->send(before.substr(5) + "\r\n");
    ASSERT_TRUE(alice->wait_until([&](const Screen& s) { return s.count(before) == 1; }));
    std::string typed;
    for (int i = 0; i < columns; ++i) typed.push_back(static_cast<char>('a' + (i + round) % 26));
    alice->type(typed + "\r");
    const std::string line = "alice: " + typed;
    std::string seen;
    EXPECT_TRUE(alice->wait_until([&](const Screen& s) {
      seen = s.screen_text();
      return s.count(line) == 1 && s.count(typed) == 1 && s.count(before) == 1;
    })) << columns
        << " columns\n"
        << seen;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, OwnLine,
                         ::testing::Values(WidthCase{"Telnet80", "telnet", 80},
                                           WidthCase{"Ssh100", "ssh", 100},
                                           WidthCase{"Web120", "web", 120}),
                         [](const auto& p) { return std::string(p.param.name); });

// --- pastes and slow readers ---

// n lines of the paste, each of its number and about width bytes in all.
std::string paste(int n, size_t width) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "line %04d", i);
    std::string one = number;
    if (one.size() < width) one += " " + std::string(width - one.size() - 1, '.');
    text += one + "\r\n";
  }
  return text;
}

// Where every line of the paste is, in order, in what a caller was shown; the
// number of the first one missing or out of order, or -1 when all are there.
int first_missing(const std::string& shown, int n) {
  size_t at = 0;
  for (int i = 0; i < n; ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "paster: line %04d", i);
    at = shown.find(number, at);
    if (at == std::string::npos) return i;
  }
  return -1;
}

struct PasteCase {
  const char* name;
  int lines;
};
void PrintTo(const PasteCase& row, std::ostream* out) { *out << row.name; }

class PasteToOpenSsh : public ::testing::TestWithParam<PasteCase> {};

TEST_P(PasteToOpenSsh, ReachesItWholeWithNobodyTypingAfter) {
  const int n = GetParam().lines;
  Board b;
  TelnetScreen alice(openssh(b.serve->ssh_port()), xterm, true);
  ASSERT_TRUE(alice.wait_for("Welcome, alice.")) << alice.screen_text() << b.serve->log();
  auto paster = b.socket_caller("paster", "127.0.0.2");
  ASSERT_TRUE(alice.wait_for("paster has joined")) << alice.screen_text();
  const size_t from = alice.transcript().size();
  paster->send(paste(n, 10));
  char last[32];
  std::snprintf(last, sizeof last, "paster: line %04d", n - 1);
  EXPECT_TRUE(paster->wait_for(last));
  EXPECT_TRUE(alice.wait_for_shown(last, from)) << b.serve->log();
  EXPECT_EQ(first_missing(alice.transcript().substr(from), n), -1);
  EXPECT_EQ(b.serve->log().find("not taken"), std::string::npos) << b.serve->log();
}

INSTANTIATE_TEST_SUITE_P(Table, PasteToOpenSsh,
                         ::testing::Values(PasteCase{"OneMoreThanAFlushsPieces", 65},
                                           PasteCase{"ThreeThousandLines", 3000}),
                         [](const auto& p) { return std::string(p.param.name); });

// OpenSSH's client renews its keys whenever it has read 32 KiB under them,
// so that a paste to it is written across several key exchanges, which
// libssh carries out inside the board's channel writes: on the write
// threads, since enough listeners share each turn's writes for the loop to
// hand them out. The client's log tells how many exchanges there were.
TEST(OpenSshRekeying, APasteReachesASlowReaderWholeAcrossKeyExchanges) {
  constexpr int n = 3000;  // about 300 KB to alice
  constexpr int listeners = 16;
  Board b(listeners);
  const std::string log = b.dir.path + "/ssh.log";
  TelnetScreen alice(ttest::openssh(b.serve->ssh_port(), "alice", "alice password",
                                    {"-tt", "-v", "-E", log, "-o", "RekeyLimit=32K"}),
                     xterm, true);
  ASSERT_TRUE(alice.wait_for("Welcome, alice.")) << alice.screen_text() << b.serve->log();
  std::vector<std::unique_ptr<SocketCaller>> room;
  for (int i = 0; i < listeners; ++i) {
    const std::string name = "listener" + std::to_string(i);
    room.push_back(b.socket_caller(name, "127.0.0." + std::to_string(3 + i)));
  }
  auto paster = b.socket_caller("paster", "127.0.0.2");
  ASSERT_TRUE(alice.wait_for("paster has joined")) << alice.screen_text();
  const auto exchanges = [&] {
    return qtest::occurrences(ttest::read_file(log), "SSH2_MSG_NEWKEYS received");
  };
  const size_t before = exchanges();
  EXPECT_GE(before, 1u) << ttest::read_file(log);
  const size_t from = alice.transcript().size();
  paster->send(paste(n, 100));
  char last[32];
  std::snprintf(last, sizeof last, "paster: line %04d", n - 1);
  // The listeners read as the paste goes by, each on a thread of its own.
  std::vector<std::thread> reading;
  std::vector<int> missing(listeners, 0);
  for (int i = 0; i < listeners; ++i) {
    reading.emplace_back([&, i] {
      room[static_cast<size_t>(i)]->wait_for(last);
      missing[static_cast<size_t>(i)] = first_missing(room[static_cast<size_t>(i)]->received(), n);
    });
  }
  // Alice reads as it comes for a third of the paste, so that the client
  // renews its keys while the board still writes, then not at all for a
  // while, then the rest.
  char third[32];
  std::snprintf(third, sizeof third, "paster: line %04d", n / 3);
  EXPECT_TRUE(alice.wait_for_shown(third, from)) << b.serve->log();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(alice.wait_for_shown(last, from)) << b.serve->log();
  for (std::thread& t : reading) t.join();
  EXPECT_EQ(first_missing(alice.transcript().substr(from), n), -1);
  for (int i = 0; i < listeners; ++i) EXPECT_EQ(missing[static_cast<size_t>(i)], -1) << i;
  // The client writes its log as it goes: read until it tells of the
  // exchanges, or the deadline.
  const auto end = std::chrono::steady_clock::now() + ttest::deadline;
  while (exchanges() < before + 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(exchanges(), before + 2) << ttest::read_file(log);
  EXPECT_EQ(b.serve->log().find("not taken"), std::string::npos) << b.serve->log();
}

// A caller who stops reading while a long paste goes by, then reads: on a
// socket whose receive buffer is 4 KiB, so that the board's writes stop
// (libssh's window fills, the socket fills, the WebSocket is not writable)
// and must start again when the reader does.
struct SlowCase {
  const char* name;
  const char* way;
};
void PrintTo(const SlowCase& row, std::ostream* out) { *out << row.name; }

class SlowReader : public ::testing::TestWithParam<SlowCase> {};

TEST_P(SlowReader, GetsEveryLineOnceItReadsAgain) {
  constexpr int n = 1000;
  constexpr int small = 4096;
  Board b;
  // The lines reach alice over her way in: waits for text, and what came.
  std::function<bool(const std::string&)> wait_for;
  std::function<const std::string&()> received;
  std::unique_ptr<ttest::SshCaller> ssh;
  std::unique_ptr<ttest::WebCaller> web;
  if (std::string(GetParam().way) == "ssh") {
    ssh = std::make_unique<ttest::SshCaller>(b.serve->ssh_port(), "127.0.0.3", "", small);
    ASSERT_TRUE(ssh->log_on("alice", "alice password")) << ssh->error();
    wait_for = [&](const std::string& text) { return ssh->wait_for(text); };
    received = [&]() -> const std::string& { return ssh->received(); };
  } else {
    web = std::make_unique<ttest::WebCaller>(b.serve->web_port(), 100, 50, small);
    ASSERT_TRUE(web->wait_for("Name: "));
    web->type("alice\r");
    ASSERT_TRUE(web->wait_for("Password: "));
    web->type("alice password\r");
    wait_for = [&](const std::string& text) { return web->wait_for(text); };
    received = [&]() -> const std::string& { return web->received(); };
  }
  ASSERT_TRUE(wait_for("Welcome, alice.")) << received() << b.serve->log();
  auto paster = b.socket_caller("paster", "127.0.0.2");
  ASSERT_TRUE(wait_for("paster has joined"));
  const size_t from = received().size();
  // About 100 bytes a line: far more than the window and the buffers hold.
  paster->send(paste(n, 90));
  char last[32];
  std::snprintf(last, sizeof last, "paster: line %04d", n - 1);
  ASSERT_TRUE(paster->wait_for(last));
  // Alice has read nothing meanwhile; the board has all of it in hand.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(wait_for(last)) << b.serve->log();
  EXPECT_EQ(first_missing(received().substr(from), n), -1);
  EXPECT_EQ(b.serve->log().find("not taken"), std::string::npos) << b.serve->log();
}

INSTANTIATE_TEST_SUITE_P(Table, SlowReader,
                         ::testing::Values(SlowCase{"LibsshClient", "ssh"},
                                           SlowCase{"WebSocket", "web"}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
