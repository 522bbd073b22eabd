// board serve with callers on every way in who paste, and who read slowly:
// Debian's telnet and OpenSSH's client on pseudo-terminals read by libvterm,
// libssh's client and the page's WebSocket (ws:// and wss://) on sockets with
// small receive buffers. Every line reaches every caller whole and in order,
// a slow reader holds up nobody, one who never reads is cut off at the output
// cap, and a caller's own line is drawn once, over its echo and nobody
// else's line.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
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
using ttest::WebCaller;

// A board of its own serving telnet, SSH and the web (over TLS, wss://, when
// asked), with alice (UTF-8), and bob and paster (CP437), whose terminals are
// kept in their accounts so that nobody waits for a menu.
struct Board {
  ttest::TempDir dir;
  std::string config = dir.path + "/config";
  std::string accounts = dir.path + "/accounts";
  std::string tls_cert;  // the certificate the board shows over wss://
  std::unique_ptr<ServeProcess> serve;

  // listeners: accounts listener0 and on, beside those three (CP437); more:
  // more flags of board serve.
  explicit Board(int listeners = 0, bool web_tls = false, std::vector<std::string> more = {}) {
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
    more.insert(more.end(), {"--ssh", "127.0.0.1:0", "--web", "127.0.0.1:0"});
    if (web_tls) {
      if (!ttest::make_web_certificate(dir.path)) throw std::runtime_error("no certificate made");
      tls_cert = dir.path + "/cert.pem";
      more.insert(more.end(), {"--web-tls-cert", tls_cert, "--web-tls-key", dir.path + "/key.pem"});
    }
    serve = std::make_unique<ServeProcess>(config, accounts, more);
  }
  ~Board() {
    serve->signal(SIGTERM);
    EXPECT_EQ(ttest::exit_code(serve->wait_exit()), 0) << serve->log();
  }

  // A telnet caller on a plain socket, on line and past the welcome.
  std::unique_ptr<SocketCaller> socket_caller(const std::string& name, const std::string& from,
                                              int receive_buffer = 0) {
    auto c = std::make_unique<SocketCaller>(serve->port(), from, receive_buffer);
    EXPECT_TRUE(c->wait_for("Name: ")) << c->received();
    c->send(name + "\r\n" + name + " password\r\n");
    EXPECT_TRUE(c->wait_for("Welcome, " + name + ".")) << c->received();
    return c;
  }

  // A caller on the page's WebSocket (wss:// on a board serving TLS), on line
  // and past the welcome.
  std::unique_ptr<WebCaller> web_caller(const std::string& name, int receive_buffer = 0) {
    auto c = std::make_unique<WebCaller>(serve->web_port(), 100, 50, receive_buffer, tls_cert);
    EXPECT_TRUE(c->wait_for("Name: ")) << c->received();
    c->type(name + "\r");
    EXPECT_TRUE(c->wait_for("Password: ")) << c->received();
    c->type(name + " password\r");
    EXPECT_TRUE(c->wait_for("Welcome, " + name + ".")) << c->received() << serve->log();
    return c;
  }
};

// The test's caller over wss:// takes the board for the board only when it
// shows the certificate the caller was given, so that a session a test
// makes over TLS is one the board served.
TEST(WebCallerOverTls, TakesOnlyTheCertificateItWasGiven) {
  Board b(0, true);
  ttest::TempDir other;
  ASSERT_TRUE(ttest::make_web_certificate(other.path));
  const int port = b.serve->web_port();
  std::string refused;
  try {
    WebCaller stranger(port, 80, 24, 0, other.path + "/cert.pem");
  } catch (const std::runtime_error& e) {
    refused = e.what();
  }
  EXPECT_EQ(refused.rfind("TLS refused: ", 0), 0u) << refused;
  WebCaller alice(port, 80, 24, 0, b.tls_cert);
  EXPECT_TRUE(alice.wait_for("Name: ")) << alice.received();
}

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

// One caller's reads over the way in it came, whatever that is: waits for
// text, and what came.
struct Reader {
  std::function<bool(const std::string&)> wait_for;
  std::function<const std::string&()> received;
  std::function<bool()> wait_closed;
  std::shared_ptr<void> keep;  // the caller itself
};

// Alice on line over way (telnet, ssh, ws or wss: the board must serve the
// web over TLS for wss), on a socket whose receive buffer is receive_buffer.
Reader alice_over(Board& b, const std::string& way, int receive_buffer) {
  if (way == "telnet") {
    std::shared_ptr<SocketCaller> c = b.socket_caller("alice", "127.0.0.3", receive_buffer);
    return {[c](const std::string& text) { return c->wait_for(text); },
            [c]() -> const std::string& { return c->received(); }, [c] { return c->wait_closed(); },
            c};
  }
  if (way == "ssh") {
    auto c =
        std::make_shared<ttest::SshCaller>(b.serve->ssh_port(), "127.0.0.3", "", receive_buffer);
    EXPECT_TRUE(c->log_on("alice", "alice password")) << c->error();
    EXPECT_TRUE(c->wait_for("Welcome, alice.")) << c->received() << b.serve->log();
    return {[c](const std::string& text) { return c->wait_for(text); },
            [c]() -> const std::string& { return c->received(); }, [c] { return c->wait_closed(); },
            c};
  }
  std::shared_ptr<WebCaller> c = b.web_caller("alice", receive_buffer);
  return {[c](const std::string& text) { return c->wait_for(text); },
          [c]() -> const std::string& { return c->received(); }, [c] { return c->wait_closed(); },
          c};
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
  const std::string way = GetParam().way;
  Board b(0, way == "wss");
  Reader alice = alice_over(b, way, 4096);
  auto paster = b.socket_caller("paster", "127.0.0.2");
  ASSERT_TRUE(alice.wait_for("paster has joined"));
  const size_t from = alice.received().size();
  // About 100 bytes a line: far more than the window and the buffers hold.
  paster->send(paste(n, 90));
  char last[32];
  std::snprintf(last, sizeof last, "paster: line %04d", n - 1);
  ASSERT_TRUE(paster->wait_for(last));
  // Alice has read nothing meanwhile; the board has all of it in hand.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(alice.wait_for(last)) << b.serve->log();
  EXPECT_EQ(first_missing(alice.received().substr(from), n), -1);
  EXPECT_EQ(b.serve->log().find("not taken"), std::string::npos) << b.serve->log();
}

INSTANTIATE_TEST_SUITE_P(Table, SlowReader,
                         ::testing::Values(SlowCase{"LibsshClient", "ssh"},
                                           SlowCase{"WebSocket", "ws"},
                                           SlowCase{"WebSocketOverTls", "wss"}),
                         [](const auto& p) { return std::string(p.param.name); });

// What every caller in the room is shown of paste(n, width): the same bytes
// to every terminal kind, the paste being ASCII.
std::string heard(int n, size_t width) {
  const std::string typed = paste(n, width);
  std::string shown;
  for (size_t at = 0; at < typed.size();) {
    const size_t end = typed.find("\r\n", at);
    shown += "paster: " + typed.substr(at, end - at) + "\x1b[0m\r\n";
    at = end + 2;
  }
  return shown;
}

// A room hears a paste of 3,000 lines while one of its web callers reads
// slowly: it does not read at all until the others have heard the whole
// paste, then reads in small pieces. The others, two more on the same way in
// and two on telnet, each read as the lines come, on a thread of their own.
struct WebCase {
  const char* name;
  bool tls;
};
void PrintTo(const WebCase& row, std::ostream* out) { *out << row.name; }

class SlowWebReader : public ::testing::TestWithParam<WebCase> {};

TEST_P(SlowWebReader, HoldsUpNobodyAndHearsEveryLineByteForByte) {
  constexpr int n = 3000;
  constexpr size_t width = 90;  // about 300 KB to each caller
  Board b(4, GetParam().tls);
  auto slow = b.web_caller("alice", 4096);
  std::vector<std::unique_ptr<WebCaller>> web;
  web.push_back(b.web_caller("listener0"));
  web.push_back(b.web_caller("listener1"));
  std::vector<std::unique_ptr<SocketCaller>> telnet;
  telnet.push_back(b.socket_caller("listener2", "127.0.0.3"));
  telnet.push_back(b.socket_caller("listener3", "127.0.0.4"));
  auto paster = b.socket_caller("paster", "127.0.0.2");
  // Once each has been told the paster joined, the paste is all it hears.
  const std::string joined = "paster has joined the teleconference.\r\n";
  ASSERT_TRUE(slow->wait_for(joined)) << slow->received();
  const size_t slow_from = slow->received().size();
  std::vector<size_t> from;
  for (auto& c : web) {
    ASSERT_TRUE(c->wait_for(joined)) << c->received();
    from.push_back(c->received().size());
  }
  for (auto& c : telnet) {
    ASSERT_TRUE(c->wait_for(joined)) << c->received();
    from.push_back(c->received().size());
  }
  const std::string all = heard(n, width);
  char last[32];
  std::snprintf(last, sizeof last, "paster: line %04d", n - 1);
  paster->send(paste(n, width));
  std::vector<std::thread> reading;
  reading.reserve(web.size() + telnet.size());
  // The whole of the last line, not only its start, so that what each has
  // heard when its wait ends is all there is to hear.
  const std::string last_line = all.substr(all.rfind("paster: "));
  for (auto& c : web) reading.emplace_back([&c, &last_line] { c->wait_for(last_line); });
  for (auto& c : telnet) reading.emplace_back([&c, &last_line] { c->wait_for(last_line); });
  EXPECT_TRUE(paster->wait_for(last));
  for (std::thread& t : reading) t.join();
  // Everyone else heard all of it while the slow reader read nothing.
  for (size_t i = 0; i < web.size(); ++i) {
    EXPECT_EQ(web[i]->received().find(all, from[i]), from[i])
        << "web reader " << i << ": first missing "
        << first_missing(web[i]->received().substr(from[i]), n);
  }
  for (size_t i = 0; i < telnet.size(); ++i) {
    const size_t at = from[web.size() + i];
    EXPECT_EQ(telnet[i]->received().find(all, at), at)
        << "telnet reader " << i << ": first missing "
        << first_missing(telnet[i]->received().substr(at), n);
  }
  // Then it reads, half a kilobyte at a time with a pause between.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto end = std::chrono::steady_clock::now() + ttest::deadline;
  while (slow->received().size() < slow_from + all.size() &&
         std::chrono::steady_clock::now() < end && slow->read_some(50, 512)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(slow->received().substr(slow_from), all)
      << "first missing " << first_missing(slow->received().substr(slow_from), n);
  EXPECT_EQ(b.serve->log().find("not taken"), std::string::npos) << b.serve->log();
}

INSTANTIATE_TEST_SUITE_P(Table, SlowWebReader,
                         ::testing::Values(WebCase{"WebSocket", false},
                                           WebCase{"WebSocketOverTls", true}),
                         [](const auto& p) { return std::string(p.param.name); });

// The most the kernel lets a socket's send buffer grow to (tcp_wmem's last
// figure): what it may hold for a caller who reads nothing, beside what the
// board holds.
size_t largest_send_buffer() {
  std::istringstream wmem(ttest::read_file("/proc/sys/net/ipv4/tcp_wmem"));
  size_t least = 0;
  size_t first = 0;
  size_t largest = 0;
  wmem >> least >> first >> largest;
  return largest > 0 ? largest : size_t{4} << 20;
}

// A caller who never reads while a paste goes by is cut off once what waits
// for them passes --max-buffered, the same on every way in, and the room
// hears the paste whole, told why they left. The paste is longer than the
// socket's buffers can hold on top of the cap: a caller is only cut for what
// the board itself holds.
class NeverReading : public ::testing::TestWithParam<SlowCase> {};

TEST_P(NeverReading, IsCutOffAtTheOutputCapAndTheRoomHearsEverything) {
  constexpr size_t width = 200;
  constexpr size_t cap = 65536;
  const int n = static_cast<int>(
      std::max<size_t>(3000, (largest_send_buffer() + cap) * 3 / 2 / (width + 14)));
  const std::string way = GetParam().way;
  Board b(1, way == "wss", {"--max-buffered", std::to_string(cap)});
  Reader alice = alice_over(b, way, 4096);
  auto listener = b.socket_caller("listener0", "127.0.0.4");
  auto paster = b.socket_caller("paster", "127.0.0.2");
  ASSERT_TRUE(listener->wait_for("paster has joined the teleconference.\r\n"));
  const size_t from = listener->received().size();
  char last[32];
  std::snprintf(last, sizeof last, "paster: line %04d", n - 1);
  const std::string all = heard(n, width);
  // The paster reads its own lines meanwhile, or it would be cut off too.
  const std::string typed = paste(n, width);
  std::thread typing([&] { paster->send(typed); });
  std::thread reading([&] { ttest::wait_for_paste(*listener, all.substr(all.rfind("paster: "))); });
  EXPECT_TRUE(ttest::wait_for_paste(*paster, last));
  typing.join();
  reading.join();
  EXPECT_TRUE(b.serve->wait_for_log("more than " + std::to_string(cap) + " bytes not taken"))
      << b.serve->log();
  const std::string log = b.serve->log();
  const size_t dropped = log.find(" dropped ");
  ASSERT_NE(dropped, std::string::npos) << log;
  EXPECT_NE(log.substr(dropped, log.find('\n', dropped) - dropped).find("name=alice"),
            std::string::npos)
      << log;
  EXPECT_TRUE(alice.wait_closed()) << b.serve->log();
  // The listener was told why, between two lines of the paste, and heard
  // every line of it.
  std::string heard_here = listener->received().substr(from);
  const std::string left = "alice has left the teleconference (cut off: not reading).\r\n";
  const size_t told = heard_here.find(left);
  ASSERT_NE(told, std::string::npos) << heard_here.substr(0, 2000);
  heard_here.erase(told, left.size());
  const size_t differ = static_cast<size_t>(
      std::mismatch(all.begin(), all.end(), heard_here.begin(), heard_here.end()).first -
      all.begin());
  EXPECT_EQ(differ, all.size()) << "from byte " << differ << ": "
                                << heard_here.substr(differ > 100 ? differ - 100 : 0, 300);
}

INSTANTIATE_TEST_SUITE_P(Table, NeverReading,
                         ::testing::Values(SlowCase{"Telnet", "telnet"},
                                           SlowCase{"LibsshClient", "ssh"},
                                           SlowCase{"WebSocket", "ws"},
                                           SlowCase{"WebSocketOverTls", "wss"}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
