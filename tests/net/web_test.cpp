// The web way in on a libuv loop of the test's own, its sessions callers of a
// service, spoken to by a WebSocket client written here byte by byte, so that
// frames the browser would never send (too large, of the wrong kind, from
// another site) can be sent.
#include "board/net/web.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uv.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <vector>

#include "board/accounts/password_check.h"
#include "board/core/log.h"
#include "board/net/http_headers.h"
#include "board/net/service.h"
#include "support/shared_board.h"

namespace {

using Clock = std::chrono::steady_clock;

struct OriginCase {
  const char* name;
  const char* origin;
  const char* host;
  bool allowed;
};

class OriginTest : public testing::TestWithParam<OriginCase> {};

TEST_P(OriginTest, AllowsOnlyThePagesOwnSite) {
  const OriginCase& c = GetParam();
  EXPECT_EQ(board::web_origin_allowed(c.origin, c.host), c.allowed);
}

const OriginCase origin_cases[] = {
    {"same_host_and_port", "http://127.0.0.1:8080", "127.0.0.1:8080", true},
    {"case_of_the_name", "http://Board.Example:8080", "board.example:8080", true},
    {"default_http_port", "http://board.example", "board.example", true},
    {"default_port_given_in_host", "http://board.example", "board.example:80", true},
    {"https_through_a_proxy", "https://board.example", "board.example", true},
    {"ipv6", "http://[::1]:8080", "[::1]:8080", true},
    {"another_site", "http://evil.example", "board.example", false},
    {"another_port", "http://127.0.0.1:8081", "127.0.0.1:8080", false},
    {"a_longer_name", "http://board.example.evil", "board.example", false},
    {"no_origin", "", "127.0.0.1:8080", false},
    {"null_origin", "null", "127.0.0.1:8080", false},
    {"file_page", "file://", "127.0.0.1:8080", false},
    {"another_scheme", "chrome-extension://abc", "abc", false},
    {"no_host", "http://127.0.0.1:8080", "", false},
    {"with_a_path", "http://127.0.0.1:8080/x", "127.0.0.1:8080", false},
    {"with_credentials", "http://a@127.0.0.1:8080", "127.0.0.1:8080", false},
};
INSTANTIATE_TEST_SUITE_P(Web, OriginTest, testing::ValuesIn(origin_cases),
                         [](const auto& p) { return std::string(p.param.name); });

struct SizeCase {
  const char* name;
  const char* json;
  int cols;  // 0: refused
  int rows;
};

class WindowSizeTest : public testing::TestWithParam<SizeCase> {};

TEST_P(WindowSizeTest, ReadsExactlyTheTwoKeys) {
  const SizeCase& c = GetParam();
  const auto size = board::parse_window_size(c.json);
  if (c.cols == 0) {
    EXPECT_FALSE(size.has_value());
    return;
  }
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->cols, c.cols);
  EXPECT_EQ(size->rows, c.rows);
}

const SizeCase size_cases[] = {
    {"plain", R"({"cols":80,"rows":24})", 80, 24},
    {"other_order", R"({"rows":50,"cols":132})", 132, 50},
    {"blanks", " {\n \"cols\" : 100 ,\t\"rows\": 30 }\r\n", 100, 30},
    {"largest", R"({"cols":1000,"rows":1000})", 1000, 1000},
    {"smallest", R"({"cols":1,"rows":1})", 1, 1},
    {"zero", R"({"cols":0,"rows":24})", 0, 0},
    {"too_large", R"({"cols":1001,"rows":24})", 0, 0},
    {"huge", R"({"cols":99999999999,"rows":24})", 0, 0},
    {"negative", R"({"cols":-80,"rows":24})", 0, 0},
    {"fraction", R"({"cols":80.5,"rows":24})", 0, 0},
    {"string_value", R"({"cols":"80","rows":24})", 0, 0},
    {"one_key", R"({"cols":80})", 0, 0},
    {"same_key_twice", R"({"cols":80,"cols":24})", 0, 0},
    {"third_key", R"({"cols":80,"rows":24,"x":1})", 0, 0},
    {"other_key", R"({"cols":80,"lines":24})", 0, 0},
    {"trailing", R"({"cols":80,"rows":24}x)", 0, 0},
    {"unclosed", R"({"cols":80,"rows":24)", 0, 0},
    {"array", "[80,24]", 0, 0},
    {"empty", "", 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Web, WindowSizeTest, testing::ValuesIn(size_cases),
                         [](const auto& p) { return std::string(p.param.name); });

struct ReasonCase {
  const char* name;
  const char* shown;
  const char* reason;
};

class CloseReasonTest : public testing::TestWithParam<ReasonCase> {};

TEST_P(CloseReasonTest, IsTheLastLineShown) {
  EXPECT_EQ(board::web_close_reason(GetParam().shown), GetParam().reason);
}

const ReasonCase reason_cases[] = {
    {"goodbye", "Bye now\r\nGoodbye.\r\n", "Goodbye."},
    {"colored", "\x1b[1;31mIdle too long.\x1b[0m Goodbye.\r\n", "Idle too long. Goodbye."},
    {"blank_lines_after", "Logon time is up. Goodbye.\r\n\r\n  \r\n", "Logon time is up. Goodbye."},
    {"typed_line_blanked", "typed\r     \rThe board is shutting down. Goodbye.\r\n",
     "The board is shutting down. Goodbye."},
    {"nothing", "", ""},
    {"only_blanks", "\r\n\r\n", ""},
    {"long",
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
    {"cut_between_characters",
     "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
     "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
     "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
     "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
     "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
     "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
     "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
     "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
     "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
     "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
     "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
     "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
     "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
     "\xc3\xa9"},
};
INSTANTIATE_TEST_SUITE_P(Web, CloseReasonTest, testing::ValuesIn(reason_cases),
                         [](const auto& p) { return std::string(p.param.name); });

struct ForwardedCase {
  const char* name;
  const char* header;
  const char* peer;  // "": none
};

class ForwardedTest : public testing::TestWithParam<ForwardedCase> {};

TEST_P(ForwardedTest, IsTheLastAddressTheProxySaw) {
  const auto peer = board::web_forwarded_peer(GetParam().header);
  EXPECT_EQ(peer.value_or(""), GetParam().peer);
}

const ForwardedCase forwarded_cases[] = {
    {"one", "203.0.113.7", "203.0.113.7:0"},
    {"chain_takes_the_last", "198.51.100.1, 203.0.113.7", "203.0.113.7:0"},
    {"blanks", "  203.0.113.7\t", "203.0.113.7:0"},
    {"ipv6", "2001:db8::1", "[2001:db8::1]:0"},
    {"forged_first_ignored", "10.0.0.1,2001:db8::2", "[2001:db8::2]:0"},
    {"a_name", "example.com", ""},
    {"with_a_port", "203.0.113.7:4000", ""},
    {"empty", "", ""},
    {"trailing_comma", "203.0.113.7,", ""},
};
INSTANTIATE_TEST_SUITE_P(Web, ForwardedTest, testing::ValuesIn(forwarded_cases),
                         [](const auto& p) { return std::string(p.param.name); });

const auto* const shared_board = ::testing::AddGlobalTestEnvironment(new qtest::SharedBoard);

// A WebSocket client on a plain socket that never blocks, so that the test's
// one thread can run the server's loop between its steps.
class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Client() { ::close(fd_); }

  void write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, 1000);
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) done += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) return;
    }
  }
  // Reads what is there; false once the server has closed.
  bool read() {
    char buffer[65536];
    while (true) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        in_.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) closed_ = true;
      return !closed_;
    }
  }
  bool closed() const { return closed_; }
  std::string& in() { return in_; }

  static std::string upgrade_request(const std::string& path, const std::string& origin,
                                     const std::string& host) {
    std::string r = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: board\r\n";
    if (!origin.empty()) r += "Origin: " + origin + "\r\n";
    return r + "\r\n";
  }

  // One masked frame, as a browser sends it; length is what the header says.
  void frame(uint8_t opcode, const std::string& payload, bool fin = true,
             std::optional<uint64_t> length = std::nullopt) {
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const uint64_t n = length.value_or(payload.size());
    if (n < 126) {
      f.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n & 0xff));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>(n >> shift));
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) f.push_back(payload[i] ^ mask[i % 4]);
    write(f);
  }

  // The next whole frame from the server, taken out of what arrived.
  struct Frame {
    uint8_t opcode = 0;
    std::string payload;
  };
  std::optional<Frame> next_frame() {
    if (in_.size() < 2) return std::nullopt;
    const auto byte = [this](size_t i) { return static_cast<uint8_t>(in_[i]); };
    uint64_t n = byte(1) & 0x7f;
    size_t at = 2;
    if (n == 126) {
      if (in_.size() < 4) return std::nullopt;
      n = (uint64_t{byte(2)} << 8) | byte(3);
      at = 4;
    } else if (n == 127) {
      if (in_.size() < 10) return std::nullopt;
      n = 0;
      for (size_t i = 2; i < 10; ++i) n = (n << 8) | byte(i);
      at = 10;
    }
    if (in_.size() < at + n) return std::nullopt;
    Frame f{static_cast<uint8_t>(byte(0) & 0x0f), in_.substr(at, n)};
    in_.erase(0, at + n);
    return f;
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string in_;
};

class WebServerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(uv_loop_init(&loop_), 0);
    start({});
  }
  void TearDown() override {
    stop();
    service_.reset();
    // Whatever the library left open is closed now, or the loop says so.
    uv_walk(
        &loop_,
        [](uv_handle_t* h, void*) {
          if (!uv_is_closing(h)) uv_close(h, nullptr);
        },
        nullptr);
    uv_run(&loop_, UV_RUN_DEFAULT);
    EXPECT_EQ(uv_loop_close(&loop_), 0);
  }

  // A server, and a service of its own whose callers its sessions are.
  void start(board::WebOptions options, board::ServeLimits limits = {}) {
    stop();
    service_.reset();
    service_ = std::make_unique<board::Service>(
        qtest::SharedBoard::board(), qtest::SharedBoard::accounts(), limits,
        [this](std::string_view what, std::initializer_list<board::LogField> fields) {
          events_.push_back(board::Log::text(what, fields));
        },
        [this](board::PasswordCheck check) { checks_.push_back(std::move(check)); });
    options.listen = "127.0.0.1:0";
    if (options.root.empty()) options.root = std::string(QOVRAN_BINARY_DIR) + "/web";
    auto started =
        board::WebServer::start(&loop_, options, *service_,
                                [this](const std::string& event) { reports_.push_back(event); });
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(started).value();
    const std::string& address = server_->address();
    port_ = std::atoi(address.c_str() + address.rfind(':') + 1);
    ASSERT_GT(port_, 0) << address;
  }

  // The server stopped as its owner stops it: the loop run until the library
  // stops it.
  void stop() {
    if (!server_) return;
    server_->stop();
    uv_run(&loop_, UV_RUN_DEFAULT);
    server_->finish();
    EXPECT_TRUE(server_->stopped());
    server_.reset();
  }

  // Runs the server's loop, the service's flush and password checks as the
  // board runs them, and reads the client until done holds; false at the
  // deadline.
  bool run_until(const std::function<bool()>& done, Client* client = nullptr) {
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (Clock::now() >= end) return false;
      uv_run(&loop_, UV_RUN_NOWAIT);
      while (!checks_.empty()) {
        board::PasswordCheck check = std::move(checks_.front());
        checks_.pop_front();
        service_->checked(board::run_check(check), Clock::now());
      }
      service_->flush();
      service_->flushed();
      if (client != nullptr) client->read();
      pollfd none{-1, 0, 0};
      poll(&none, 0, 2);
    }
    return true;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "http://" + host(); }

  // A page fetched as a browser fetches it: the whole response.
  std::string get(const std::string& path, const std::string& headers = "",
                  const std::string& method = "GET") {
    Client c(port_);
    c.write(method + " " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n" + headers +
            "Connection: close\r\n\r\n");
    run_until([&] { return c.closed(); }, &c);
    return c.in();
  }

  // The service's events of a kind ("connection", "hung up"), as logged.
  std::vector<std::string> events(const std::string& what) const {
    std::vector<std::string> found;
    for (const std::string& e : events_) {
      if (e == what || e.rfind(what + " ", 0) == 0) found.push_back(e);
    }
    return found;
  }
  // The peer the service was told of for the last connection.
  std::string last_peer() const {
    const std::vector<std::string> opened = events("connection");
    if (opened.empty()) return "";
    const std::string& e = opened.back();
    const size_t at = e.find("peer=");
    if (at == std::string::npos) return "";
    return e.substr(at + 5, e.find(' ', at) - at - 5);
  }

  // The pages's binary frames, read until what they showed holds text (or a
  // close frame came, or the deadline): all they showed.
  std::string shown_until(Client& c, const std::string& text) {
    std::string seen;
    run_until(
        [&] {
          while (auto f = c.next_frame()) {
            if (f->opcode == 0x8) {
              closing_ = f;
              return true;
            }
            seen += f->payload;
          }
          return seen.find(text) != std::string::npos;
        },
        &c);
    return seen;
  }

  // An open session: the upgrade answered, the service's name prompt shown.
  std::unique_ptr<Client> session() {
    auto c = std::make_unique<Client>(port_);
    c->write(Client::upgrade_request("/session", origin(), host()));
    EXPECT_TRUE(run_until(
        [&] { return c->in().find("\r\n\r\n") != std::string::npos || c->closed(); }, c.get()));
    EXPECT_EQ(c->in().rfind("HTTP/1.1 101", 0), 0u) << c->in();
    c->in().erase(0, c->in().find("\r\n\r\n") + 4);
    const std::string greeting = shown_until(*c, "Name: ");
    EXPECT_NE(greeting.find("Name: "), std::string::npos) << greeting;
    return c;
  }

  // The session's caller logged on, typing as a browser sends the keys: the
  // service's number for it.
  int log_on(Client& c, const std::string& name) {
    const size_t before = events("logon").size();
    c.frame(0x2, name + "\r");
    EXPECT_NE(shown_until(c, "Password: ").find(name), std::string::npos);
    c.frame(0x2, name + " password\r");
    const std::string welcome = shown_until(c, "Welcome, " + name + ".");
    EXPECT_NE(welcome.find("Welcome, " + name + "."), std::string::npos) << welcome;
    EXPECT_EQ(events("logon").size(), before + 1);
    const std::vector<int> ids = service_->connections();
    return ids.empty() ? 0 : ids.back();
  }

  std::optional<Client::Frame> wait_frame(Client& c) {
    std::optional<Client::Frame> f;
    run_until([&] { return (f = c.next_frame()).has_value() || c.closed(); }, &c);
    if (!f) f = c.next_frame();
    return f;
  }

  static uint16_t close_code(const Client::Frame& f) {
    return f.payload.size() < 2 ? 0
                                : static_cast<uint16_t>((static_cast<uint8_t>(f.payload[0]) << 8) |
                                                        static_cast<uint8_t>(f.payload[1]));
  }

  uv_loop_t loop_{};
  std::unique_ptr<board::Service> service_;
  std::vector<std::string> events_;   // the service's
  std::vector<std::string> reports_;  // the web server's own
  std::deque<board::PasswordCheck> checks_;
  std::optional<Client::Frame> closing_;  // the close frame shown_until came on
  std::unique_ptr<board::WebServer> server_;
  int port_ = 0;
};

TEST_F(WebServerTest, ServesThePageWithItsSecurityHeaders) {
  const std::string page = get("/");
  EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page;
  EXPECT_NE(page.find("xterm/xterm.js"), std::string::npos);
  EXPECT_NE(page.find("content-security-policy: default-src 'self'"), std::string::npos) << page;
  EXPECT_NE(page.find("x-frame-options: DENY"), std::string::npos);
  EXPECT_NE(page.find("x-content-type-options: nosniff"), std::string::npos);

  const std::string script = get("/xterm/xterm.js");
  EXPECT_EQ(script.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_NE(script.find("javascript"), std::string::npos);
  // Nothing outside the page's folder.
  for (const char* path : {"/../CMakeCache.txt", "/%2e%2e/CMakeCache.txt", "/nothing.html"}) {
    const std::string answer = get(path);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), std::string::npos) << path << "\n" << answer;
    EXPECT_EQ(answer.find("CMAKE_"), std::string::npos) << path;
  }
}

// A response's header (name in lower case, as the board writes it), or "".
std::string header_of(const std::string& response, const std::string& name) {
  const size_t at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos || at > response.find("\r\n\r\n")) return "";
  const size_t from = at + name.size() + 4;
  return response.substr(from, response.find("\r\n", from) - from);
}
std::string body_of(const std::string& response) {
  return response.substr(response.find("\r\n\r\n") + 4);
}

std::string gunzip(const std::string& bytes) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(bytes.size() * 20 + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

std::string file_in_root(const std::string& path) {
  std::ifstream in(std::string(QOVRAN_BINARY_DIR) + "/web/" + path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The page is revalidated at each visit; what it names carries its content's
// hash in its address and is kept a year; both go compressed when the
// browser takes gzip, and an unchanged one is answered 304 without a body.
TEST_F(WebServerTest, FilesAreCachedByTheirContentAndCompressed) {
  const std::string page = get("/");
  EXPECT_EQ(header_of(page, "cache-control"), "no-cache") << page;
  const std::string page_tag = header_of(page, "etag");
  ASSERT_FALSE(page_tag.empty()) << page;
  const std::string not_modified = get("/", "If-None-Match: " + page_tag + "\r\n");
  EXPECT_EQ(not_modified.rfind("HTTP/1.1 304", 0), 0u) << not_modified;
  EXPECT_TRUE(body_of(not_modified).empty()) << not_modified;
  EXPECT_EQ(get("/", "If-None-Match: \"other\"\r\n").rfind("HTTP/1.1 200", 0), 0u);
  // HEAD tells the same without the body; no other method is served.
  const std::string head = get("/", "", "HEAD");
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_EQ(header_of(head, "etag"), page_tag);
  EXPECT_EQ(header_of(head, "content-length"), header_of(page, "content-length"));
  EXPECT_TRUE(body_of(head).empty()) << head;
  EXPECT_EQ(get("/", "Content-Length: 0\r\n", "POST").rfind("HTTP/1.1 405", 0), 0u);

  for (const std::string file :
       {"board.js", "board.css", "xterm/xterm.js", "xterm/xterm.css", "xterm/addon-fit.js"}) {
    const size_t at = page.find("\"" + file + "?v=");
    ASSERT_NE(at, std::string::npos) << file << " is not named by its version\n" << page;
    const std::string address = "/" + page.substr(at + 1, page.find('"', at + 1) - at - 1);
    const std::string plain = get(address);
    EXPECT_EQ(header_of(plain, "cache-control"), "public, max-age=31536000, immutable") << plain;
    EXPECT_EQ(header_of(plain, "content-encoding"), "");
    EXPECT_EQ(body_of(plain), file_in_root(file)) << file;
    // The version is the ETag: the hash of what is served.
    EXPECT_EQ(header_of(plain, "etag"), "\"" + address.substr(address.find("?v=") + 3) + "\"");

    const std::string packed = get(address, "Accept-Encoding: gzip, deflate, br\r\n");
    EXPECT_EQ(header_of(packed, "content-encoding"), "gzip") << file;
    EXPECT_EQ(header_of(packed, "vary"), "Accept-Encoding");
    EXPECT_LT(body_of(packed).size(), body_of(plain).size()) << file;
    EXPECT_EQ(gunzip(body_of(packed)), body_of(plain)) << file;
    const std::string again = get(
        address, "Accept-Encoding: gzip\r\nIf-None-Match: " + header_of(packed, "etag") + "\r\n");
    EXPECT_EQ(again.rfind("HTTP/1.1 304", 0), 0u) << file << "\n" << again;
  }
  EXPECT_LT(body_of(get("/xterm/xterm.js", "Accept-Encoding: gzip\r\n")).size(), 200000u);
}

TEST_F(WebServerTest, ThePagesTitleIsTheBoardsNameEscaped) {
  board::WebOptions options;
  options.title = "Tom & Jerry's <BBS>";
  start(options);
  const std::string page = get("/index.html");
  EXPECT_NE(page.find("<title>Tom &amp; Jerry&#39;s &lt;BBS&gt;</title>"), std::string::npos)
      << page;
}

struct UpgradeCase {
  const char* name;
  const char* path;
  const char* origin;  // "self": the page's own
};

class WebUpgradeTest : public WebServerTest, public testing::WithParamInterface<UpgradeCase> {};

TEST_P(WebUpgradeTest, RefusesEveryoneButThePagesOwnSite) {
  const UpgradeCase& c = GetParam();
  Client client(port_);
  client.write(Client::upgrade_request(c.path, c.origin, host()));
  run_until([&] { return client.closed(); }, &client);
  EXPECT_EQ(client.in().find("101"), std::string::npos) << client.in();
  EXPECT_TRUE(service_->connections().empty());
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].rfind("web: refused a session from 127.0.0.1:", 0), 0u) << reports_[0];
}

const UpgradeCase refused_upgrades[] = {
    {"another_site", "/session", "http://evil.example"},
    {"another_port", "/session", "http://127.0.0.1:1"},
    {"no_origin", "/session", ""},
    {"null_origin", "/session", "null"},
    {"another_path", "/", "self"},
};
INSTANTIATE_TEST_SUITE_P(Web, WebUpgradeTest, testing::ValuesIn(refused_upgrades),
                         [](const auto& p) { return std::string(p.param.name); });

// The page's keys reach the logon and the line editor, the window's size
// reaches the caller's session (what /help shows fits it), the board's
// colors come back, and the goodbye closes with its last line as the reason.
TEST_F(WebServerTest, CarriesTerminalBytesBothWaysAndTheWindowSize) {
  auto c = session();
  ASSERT_EQ(service_->connections().size(), 1u);
  EXPECT_EQ(last_peer().rfind("127.0.0.1:", 0), 0u) << last_peer();
  EXPECT_NE(events("connection").back().find("way=web"), std::string::npos);
  const int id = log_on(*c, "bob");

  // A message in two fragments is still one window size.
  c->frame(0x1, R"({"cols":30,)", false);
  c->frame(0x0, R"("rows":20})");
  c->frame(0x2, "/help\r");
  const std::string help = shown_until(*c, "/quit");
  ASSERT_NE(help.find("/quit"), std::string::npos) << help;
  size_t lines = 0;
  for (size_t at = help.find("\r\n"); at != std::string::npos; at = help.find("\r\n", at + 2)) {
    const size_t start = help.rfind("\r\n", at - 1);
    const size_t begin = start == std::string::npos ? 0 : start + 2;
    EXPECT_LE(at - begin, 29u) << help.substr(begin, at - begin);
    ++lines;
  }
  EXPECT_GT(lines, 3u) << help;

  c->frame(0x2, "~1H\xc3\xa9llo\r");
  const std::string line = shown_until(*c, "bob: \x1b[1;31mH\xc3\xa9llo\x1b[0m\r\n");
  EXPECT_NE(line.find("bob: \x1b[1;31mH\xc3\xa9llo\x1b[0m\r\n"), std::string::npos) << line;

  // More than a frame holds arrives whole, in order.
  std::string lots;
  for (int i = 0; lots.size() < 48 * 1024; ++i) lots += std::to_string(i) + " ";
  service_->notify(id, lots + "\r\n");
  const std::string got = shown_until(*c, lots + "\r\n");
  EXPECT_NE(got.find(lots + "\r\n"), std::string::npos) << got.size();
  ASSERT_NE(service_->output(id), nullptr);
  EXPECT_TRUE(run_until([&] { return service_->output(id)->size() == 0; }, c.get()));

  // The board's goodbye, then the close with its last line as the reason.
  c->frame(0x2, "\x04");
  const std::string bye = shown_until(*c, "\x01");  // what comes until the close
  ASSERT_TRUE(closing_.has_value()) << bye;
  EXPECT_EQ(close_code(*closing_), 1000);
  EXPECT_FALSE(board::web_close_reason(bye).empty()) << bye;
  EXPECT_EQ(closing_->payload.substr(2), board::web_close_reason(bye));
  c->frame(0x8, closing_->payload.substr(0, 2));
  EXPECT_TRUE(run_until([&] { return service_->connections().empty() && c->closed(); }, c.get()));
  EXPECT_TRUE(events("hung up").empty());
  for (const std::string& e : events("logoff")) {
    EXPECT_EQ(e.find("reason=reset"), std::string::npos) << e;
  }
  // The page's answer ended it: no second close frame, which a browser
  // would take as a fault.
  EXPECT_EQ(c->in(), "");
}

struct BadMessageCase {
  const char* name;
  uint8_t opcode;
  std::string payload;
  uint64_t length;  // in the frame's header; 0: the payload's
  uint16_t code;    // the close code the session ends with
};

class WebBadMessageTest : public WebServerTest,
                          public testing::WithParamInterface<BadMessageCase> {};

TEST_P(WebBadMessageTest, EndsTheSession) {
  const BadMessageCase& m = GetParam();
  auto c = session();
  c->frame(m.opcode, m.payload, true, m.length != 0 ? m.length : m.payload.size());
  // The close comes first: not a byte of the message reached the caller's
  // line editor, which would have echoed it.
  const auto f = wait_frame(*c);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->opcode, 0x8) << f->payload;
  EXPECT_EQ(close_code(*f), m.code);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find(f->payload.substr(2)), std::string::npos) << reports_[0];
  c->frame(0x8, f->payload.substr(0, 2));  // as a browser answers
  EXPECT_TRUE(run_until([&] { return service_->connections().empty(); }, c.get()));
  EXPECT_EQ(events("hung up").size(), 1u);
}

const BadMessageCase bad_messages[] = {
    {"binary_too_large", 0x2, std::string(board::web_max_message + 1, 'x'), 0, 1009},
    {"announced_far_too_large", 0x2, std::string(16, 'x'), uint64_t{1} << 40, 1009},
    {"text_too_large", 0x1, std::string(board::web_max_message + 1, ' '), 0, 1009},
    {"text_not_a_size", 0x1, "hello", 0, 1007},
    {"size_out_of_range", 0x1, R"({"cols":0,"rows":0})", 0, 1007},
};
INSTANTIATE_TEST_SUITE_P(Web, WebBadMessageTest, testing::ValuesIn(bad_messages),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(WebServerTest, AFullBoardSaysSoAndCloses) {
  board::ServeLimits full;
  full.max_callers = 0;
  start({}, full);
  Client c(port_);
  c.write(Client::upgrade_request("/session", origin(), host()));
  run_until([&] { return c.in().find("\r\n\r\n") != std::string::npos; }, &c);
  c.in().erase(0, c.in().find("\r\n\r\n") + 4);
  const std::string told = service_->text(board::BoardText::board_full);
  const auto refusal = wait_frame(c);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->payload, told);
  const auto closing = wait_frame(c);
  ASSERT_TRUE(closing.has_value());
  EXPECT_EQ(closing->opcode, 0x8);
  EXPECT_EQ(close_code(*closing), 1013);
  EXPECT_EQ(closing->payload.substr(2), board::web_close_reason(told));
  EXPECT_FALSE(board::web_close_reason(told).empty()) << told;
  c.frame(0x8, closing->payload.substr(0, 2));
  run_until([&] { return c.closed(); }, &c);
  EXPECT_TRUE(service_->connections().empty());  // it never was a caller
  EXPECT_TRUE(events("hung up").empty());
}

TEST_F(WebServerTest, ABrowserThatLeavesIsHungUp) {
  auto a = session();
  auto b = session();
  ASSERT_EQ(service_->connections().size(), 2u);
  const int kept = log_on(*b, "bob");
  a.reset();
  EXPECT_TRUE(run_until([&] { return !events("hung up").empty(); }));
  EXPECT_EQ(service_->connections(), std::vector<int>{kept});
  // The other is still served.
  service_->notify(kept, "still here");
  EXPECT_NE(shown_until(*b, "still here").find("still here"), std::string::npos);
}

TEST_F(WebServerTest, DroppingDiscardsWhatWaits) {
  board::ServeLimits limits;
  limits.max_buffered = 16 * 1024;
  start({}, limits);
  auto c = session();
  const int id = log_on(*c, "bob");
  // More than the board keeps for a caller, at once: the caller is cut.
  service_->notify(id, std::string(32 * 1024, 'x'));
  const auto f = wait_frame(*c);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->opcode, 0x8) << f->payload.substr(0, 80);  // nothing that waited went first
  EXPECT_EQ(close_code(*f), 1008);
  EXPECT_EQ(f->payload.substr(2), "The board cut the line");
  // Cut without waiting for the page's answer.
  EXPECT_TRUE(run_until([&] { return service_->connections().empty(); }, c.get()));
}

TEST_F(WebServerTest, BelievesOnlyTheProxyItWasToldOfAboutTheCaller) {
  const auto open_forwarded = [&] {
    Client c(port_);
    std::string request = Client::upgrade_request("/session", origin(), host());
    request.insert(request.size() - 2, "X-Forwarded-For: 192.0.2.1, 203.0.113.7\r\n");
    c.write(request);
    const size_t before = events("connection").size();
    EXPECT_TRUE(run_until([&] { return events("connection").size() > before; }, &c));
    return last_peer();
  };
  EXPECT_EQ(open_forwarded().rfind("127.0.0.1:", 0), 0u);  // no proxy named: the socket's
  board::WebOptions behind;
  behind.proxies = {"127.0.0.1"};
  start(behind);
  EXPECT_EQ(open_forwarded(), "203.0.113.7:0");
  behind.proxies = {"127.0.0.2"};  // another proxy's word is not taken
  start(behind);
  EXPECT_EQ(open_forwarded().rfind("127.0.0.1:", 0), 0u);
}

TEST_F(WebServerTest, RefusesNewSessionsWhenToldTo) {
  server_->refuse_new();
  Client c(port_);
  c.write(Client::upgrade_request("/session", origin(), host()));
  run_until([&] { return c.in().find("\r\n\r\n") != std::string::npos; }, &c);
  c.in().erase(0, c.in().find("\r\n\r\n") + 4);
  const auto refusal = wait_frame(c);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_NE(refusal->payload.find("shutting down"), std::string::npos);
  EXPECT_TRUE(service_->connections().empty());
  EXPECT_TRUE(events("connection").empty());
}

TEST_F(WebServerTest, StoppingHangsUpEverySession) {
  auto a = session();
  auto b = session();
  log_on(*b, "bob");
  ASSERT_EQ(service_->connections().size(), 2u);
  stop();
  EXPECT_TRUE(service_->connections().empty());
  EXPECT_EQ(events("hung up").size(), 1u);  // the one logging on
  ASSERT_EQ(events("logoff").size(), 1u);   // and the one on line
  EXPECT_NE(events("logoff")[0].find("reason=reset"), std::string::npos) << events("logoff")[0];
  EXPECT_TRUE(run_until([&] { return a->closed() || !a->read(); }));
}

TEST(WebStart, RefusesWhatWouldNotServe) {
  uv_loop_t loop;
  ASSERT_EQ(uv_loop_init(&loop), 0);
  char dir_template[] = "/tmp/qovran-web-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string key = dir + "/key.pem";
  const std::string cert = dir + "/cert.pem";
  std::ofstream(key) << "not a key\n";
  std::ofstream(cert) << "not a certificate\n";
  chmod(key.c_str(), 0644);
  // Two real pairs, crossed; a key that is not one; FIFOs in a file's place.
  for (const char* n : {"1", "2"}) {
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes -days 1 -subj /CN=board -keyout " +
        dir + "/key" + n + ".pem -out " + dir + "/cert" + n + ".pem 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
  }
  const std::string junk_key = dir + "/junk_key.pem";
  std::ofstream(junk_key) << "-----BEGIN PRIVATE KEY-----\nnot base64\n";
  chmod(junk_key.c_str(), 0600);
  ASSERT_EQ(mkfifo((dir + "/fifo_key.pem").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((dir + "/fifo_cert.pem").c_str(), 0600), 0);
  const std::string root = std::string(QOVRAN_BINARY_DIR) + "/web";
  // A port some other server holds.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t size = sizeof a;
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &size);
  const int taken = ntohs(a.sin_port);
  struct Case {
    board::WebOptions options;
    const char* says;
  };
  const Case cases[] = {
      {{"127.0.0.1", root, "", "", {}, ""}, "--web takes ADDR:PORT"},
      {{"localhost:0", root, "", "", {}, ""}, "--web localhost:0"},
      {{"127.0.0.1:" + std::to_string(taken), root, "", "", {}, ""}, "cannot listen on 127.0.0.1:"},
      {{"127.0.0.1:0", dir, "", "", {}, ""}, "the web page's files are not in"},
      {{"127.0.0.1:0", root, cert, "", {}, ""}, "go together"},
      {{"127.0.0.1:0", root, cert, key, {}, ""}, "give others than its owner access"},
      {{"127.0.0.1:0", root, cert, dir + "/none.pem", {}, ""}, "cannot read the TLS key"},
      {{"127.0.0.1:0", root, dir + "/cert1.pem", dir + "/key2.pem", {}, ""},
       "key2.pem is not the key of the certificate"},
      {{"127.0.0.1:0", root, cert, dir + "/key1.pem", {}, ""}, "cert.pem: not a PEM certificate"},
      {{"127.0.0.1:0", root, dir + "/cert1.pem", junk_key, {}, ""}, "not a PEM private key"},
      {{"127.0.0.1:0", root, dir + "/cert1.pem", dir + "/fifo_key.pem", {}, ""},
       "fifo_key.pem: is a FIFO, not the TLS key"},
      {{"127.0.0.1:0", root, dir + "/fifo_cert.pem", dir + "/key1.pem", {}, ""},
       "fifo_cert.pem: is a FIFO, not the TLS certificate"},
  };
  board::Service service(
      qtest::SharedBoard::board(), qtest::SharedBoard::accounts(), {},
      [](std::string_view, std::initializer_list<board::LogField>) {}, [](board::PasswordCheck) {});
  for (const Case& c : cases) {
    auto started = board::WebServer::start(&loop, c.options, service, [](const std::string&) {});
    ASSERT_FALSE(started) << c.says;
    EXPECT_NE(started.error().message().find(c.says), std::string::npos)
        << started.error().message();
  }
  ::close(holder);
  std::filesystem::remove_all(dir);
  // Whatever a failed start left on the loop closes with it.
  uv_run(&loop, UV_RUN_DEFAULT);
  EXPECT_EQ(uv_loop_close(&loop), 0);
}

}  // namespace
