// board_load: a few hundred callers on loopback in one teleconference, each
// typing a few hundred lines with color codes, against a board serve it
// starts itself. Reports lines per second, the latency from a line's sending
// to its arrival at each other caller, and whether any line was lost,
// reordered or duplicated. Every loop is bounded in count and in time; the
// program stops by itself.
//
// Each caller keeps at most --window lines in flight: a line is in flight
// until the next caller has received it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "board/accounts/accounts.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string board;  // default: board beside this program
  std::string config = QOVRAN_SOURCE_DIR "/example";
  int callers = 300;
  int lines = 300;
  int window = 2;
  int time_limit = 300;  // seconds, for the whole run
};

constexpr const char* usage =
    "usage: board_load [--board PATH] [--config DIR] [--callers N (2 to 999)] [--lines N]\n"
    "                  [--window N] [--time-limit SECONDS]\n"
    "Starts board serve on 127.0.0.1 with accounts of its own, logs N callers on,\n"
    "has each type N lines, and reports throughput, latency and any loss.\n"
    "Defaults: 300 callers, 300 lines, window 2, time limit 300 s.\n";

std::string beside_self(const std::string& file) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return file;
  const std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + file;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    int* number = flag == "--callers"      ? &o.callers
                  : flag == "--lines"      ? &o.lines
                  : flag == "--window"     ? &o.window
                  : flag == "--time-limit" ? &o.time_limit
                                           : nullptr;
    if (number != nullptr) {
      *number = std::atoi(value.c_str());
      if (*number < 1 || *number > (number == &o.callers ? 999 : 100000)) return false;
    } else if (flag == "--board") {
      o.board = value;
    } else if (flag == "--config") {
      o.config = value;
    } else {
      return false;
    }
  }
  return o.callers >= 2;
}

std::string name_of(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "load%03d", i);
  return name;
}

const std::string load_password = "load password";

struct Caller {
  int fd = -1;
  enum class Stage { name, password, welcome, on_line, gone } stage = Stage::name;
  std::string in;         // received, not yet read
  std::string out;        // to send
  int sent = 0;           // lines typed
  int in_flight = 0;      // typed, not yet at the next caller
  std::vector<int> next;  // by sender: the sequence number expected next
};

struct Tally {
  long delivered = 0, lost = 0, reordered = 0;
  std::vector<uint32_t> latency_us;
};

// The board's bytes with telnet commands and escape sequences left out.
std::string plain(std::string_view s) {
  std::string text;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b == 255 && i + 1 < s.size()) {
      const auto cmd = static_cast<uint8_t>(s[i + 1]);
      i += (cmd >= 251 && cmd <= 254) ? 2 : 1;
    } else if (b == 0x1b) {
      while (i < s.size() && !(s[i] >= '@' && s[i] <= '~' && s[i] != '[')) ++i;
    } else {
      text.push_back(s[i]);
    }
  }
  return text;
}

class Load {
 public:
  explicit Load(const Options& o) : o_(o) {}

  int run() {
    const auto started = Clock::now();
    end_ = started + std::chrono::seconds(o_.time_limit);
    if (!make_accounts() || !start_board()) return 2;
    std::printf("board_load: %d callers, %d lines each, window %d\n", o_.callers, o_.lines,
                o_.window);
    const auto logon_start = Clock::now();
    for (int i = 0; i < o_.callers && connect_one(i); ++i) {
    }
    pump_until(
        [&] { return count(Caller::Stage::on_line) + count(Caller::Stage::gone) == o_.callers; });
    const double logon_s = seconds_since(logon_start);
    std::printf("  logon: %ld callers on line in %.1f s\n", count(Caller::Stage::on_line), logon_s);

    tally_.latency_us.reserve(static_cast<size_t>(o_.callers) * (o_.callers - 1) * o_.lines);
    send_times_.assign(static_cast<size_t>(o_.callers),
                       std::vector<Clock::time_point>(static_cast<size_t>(o_.lines)));
    const auto traffic_start = Clock::now();
    traffic_ = true;
    for (int i = 0; i < o_.callers; ++i) type_more(i);
    const long expected = static_cast<long>(o_.callers) * (o_.callers - 1) * o_.lines;
    pump_until([&] {
      return tally_.delivered + tally_.lost >= expected || count(Caller::Stage::gone) > 0;
    });
    const double traffic_s = seconds_since(traffic_start);

    report(expected, traffic_s);
    stop_board();
    std::filesystem::remove_all(dir_);
    const bool clean = tally_.delivered == expected && tally_.lost == 0 && tally_.reordered == 0 &&
                       count(Caller::Stage::gone) == 0;
    std::printf("  result: %s\n", clean ? "every line arrived once, in order" : "FAILED");
    return clean ? 0 : 1;
  }

 private:
  bool make_accounts() {
    dir_ = (std::filesystem::temp_directory_path() / "qovran-load-XXXXXX").string();
    if (mkdtemp(dir_.data()) == nullptr) return false;
    std::string hash;
    if (auto e = board::hash_password(load_password, hash)) {
      std::fprintf(stderr, "board_load: %s\n", e->c_str());
      return false;
    }
    // One hash for all: each logon still costs the board a full check.
    auto error = board::update_accounts(dir_ + "/accounts", [&](board::Accounts& a) {
      for (int i = 0; i < o_.callers; ++i) {
        if (auto e = a.add({name_of(i), hash, {"COLOR"}, board::TerminalType{}})) return e;
      }
      return std::optional<std::string>();
    });
    if (error) std::fprintf(stderr, "board_load: %s\n", error->c_str());
    return !error;
  }

  bool start_board() {
    int err[2];
    if (pipe(err) != 0) return false;
    const std::string board = o_.board.empty() ? beside_self("board") : o_.board;
    const std::string max_callers = std::to_string(o_.callers + 8);
    board_pid_ = fork();
    if (board_pid_ == 0) {
      dup2(err[1], STDERR_FILENO);
      close(err[0]);
      execl(board.c_str(), board.c_str(), "serve", "--config", o_.config.c_str(), "--accounts",
            (dir_ + "/accounts").c_str(), "--listen", "127.0.0.1:0", "--max-callers",
            max_callers.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(err[1]);
    board_err_ = err[0];
    fcntl(board_err_, F_SETFL, O_NONBLOCK);
    const std::string serving = "serving telnet on 127.0.0.1:";
    while (Clock::now() < end_ && board_log_.find(serving) == std::string::npos) {
      pollfd p{board_err_, POLLIN, 0};
      poll(&p, 1, 100);
      if (!drain_board_log()) break;
    }
    const size_t at = board_log_.find(serving);
    if (at == std::string::npos) {
      std::fprintf(stderr, "board_load: board serve did not start:\n%s", board_log_.c_str());
      return false;
    }
    port_ = std::atoi(board_log_.c_str() + at + serving.size());
    return true;
  }

  // The board's log is read as it comes, so that the board never waits to
  // write it; only its end is kept.
  bool drain_board_log() {
    char buffer[4096];
    const ssize_t n = read(board_err_, buffer, sizeof buffer);
    if (n > 0) {
      board_log_.append(buffer, static_cast<size_t>(n));
      if (board_log_.size() > 65536) board_log_.erase(0, board_log_.size() - 32768);
    }
    return n != 0;
  }

  void stop_board() {
    for (Caller& c : callers_) {
      if (c.fd >= 0) close(c.fd);
      c.fd = -1;
    }
    kill(board_pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      if (waitpid(board_pid_, nullptr, WNOHANG) == board_pid_) return;
      pollfd p{board_err_, POLLIN, 0};
      poll(&p, 1, 50);
      drain_board_log();
    }
    kill(board_pid_, SIGKILL);
    waitpid(board_pid_, nullptr, 0);
  }

  bool connect_one(int i) {
    Caller c;
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (c.fd < 0 || connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::fprintf(stderr, "board_load: caller %d cannot connect: %s\n", i, std::strerror(errno));
      return false;
    }
    const int on = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fcntl(c.fd, F_SETFL, O_NONBLOCK);
    c.next.assign(static_cast<size_t>(o_.callers), 0);
    callers_.push_back(std::move(c));
    return true;
  }

  long count(Caller::Stage stage) const {
    return std::count_if(callers_.begin(), callers_.end(),
                         [&](const Caller& c) { return c.stage == stage; });
  }

  template <typename Done>
  void pump_until(Done done) {
    while (!done() && Clock::now() < end_) pump();
  }

  void pump() {
    std::vector<pollfd> polled;
    polled.push_back({board_err_, POLLIN, 0});
    for (const Caller& c : callers_) {
      const short events = c.out.empty() ? POLLIN : POLLIN | POLLOUT;
      polled.push_back({c.stage == Caller::Stage::gone ? -1 : c.fd, events, 0});
    }
    if (poll(polled.data(), polled.size(), 100) <= 0) return;
    if (polled[0].revents != 0) drain_board_log();
    for (size_t i = 0; i < callers_.size(); ++i) {
      const short r = polled[i + 1].revents;
      if (r & (POLLIN | POLLHUP | POLLERR)) read_from(static_cast<int>(i));
      if (r & POLLOUT) flush(static_cast<int>(i));
    }
  }

  void read_from(int i) {
    Caller& c = callers_[static_cast<size_t>(i)];
    char buffer[65536];
    const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      std::fprintf(stderr, "board_load: %s was cut off\n", name_of(i).c_str());
      c.stage = Caller::Stage::gone;
      return;
    }
    if (n < 0) return;
    const auto now = Clock::now();
    c.in.append(buffer, static_cast<size_t>(n));
    if (c.stage != Caller::Stage::on_line) logon_step(i);
    if (c.stage != Caller::Stage::on_line) return;
    size_t start = 0;
    for (size_t end; (end = c.in.find("\r\n", start)) != std::string::npos; start = end + 2) {
      line(i, std::string_view(c.in).substr(start, end - start), now);
    }
    c.in.erase(0, start);
  }

  void logon_step(int i) {
    Caller& c = callers_[static_cast<size_t>(i)];
    const char* awaited = c.stage == Caller::Stage::name       ? "Name: "
                          : c.stage == Caller::Stage::password ? "Password: "
                                                               : "Welcome, ";
    const size_t at = c.in.find(awaited);
    if (at == std::string::npos) return;
    if (c.stage == Caller::Stage::welcome) {
      // The rest of the welcome ends with an empty line; what follows is the teleconference.
      const size_t rest = c.in.find("\r\n\r\n", at);
      if (rest == std::string::npos) return;
      c.in.erase(0, rest + 4);
      c.stage = Caller::Stage::on_line;
      if (traffic_) type_more(i);
      return;
    }
    c.in.erase(0, at + std::strlen(awaited));
    queue(i, (c.stage == Caller::Stage::name ? name_of(i) : load_password) + "\r\n");
    c.stage = c.stage == Caller::Stage::name ? Caller::Stage::password : Caller::Stage::welcome;
  }

  // A line the board showed caller i: another's typed line, or news.
  void line(int i, std::string_view raw, Clock::time_point now) {
    // A line that arrived while this caller's own was being typed follows
    // the blanking of that line.
    const size_t cr = raw.rfind('\r');
    if (cr != std::string_view::npos) raw.remove_prefix(cr + 1);
    if (raw.substr(0, 4) != "load" || raw.find(": ") != 7) return;
    const std::string text = plain(raw.substr(9));
    int sender = -1, seq = -1;
    if (std::sscanf(text.c_str(), "L %d %d ", &sender, &seq) != 2 || sender < 0 ||
        sender >= o_.callers || seq < 0 || seq >= o_.lines) {
      return;
    }
    Caller& c = callers_[static_cast<size_t>(i)];
    int& expected = c.next[static_cast<size_t>(sender)];
    if (seq < expected) {
      ++tally_.reordered;
      return;
    }
    tally_.lost += seq - expected;
    expected = seq + 1;
    ++tally_.delivered;
    const auto sent_at = send_times_[static_cast<size_t>(sender)][static_cast<size_t>(seq)];
    tally_.latency_us.push_back(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - sent_at).count()));
    if ((sender + 1) % o_.callers == i) {
      --callers_[static_cast<size_t>(sender)].in_flight;
      type_more(sender);
    }
  }

  void type_more(int i) {
    Caller& c = callers_[static_cast<size_t>(i)];
    if (c.stage != Caller::Stage::on_line) return;
    while (c.in_flight < o_.window && c.sent < o_.lines) {
      const int seq = c.sent++;
      ++c.in_flight;
      send_times_[static_cast<size_t>(i)][static_cast<size_t>(seq)] = Clock::now();
      queue(i, "~1L " + std::to_string(i) + " " + std::to_string(seq) +
                   " ~2payload ~03of ~B4load\r\n");
    }
  }

  void queue(int i, const std::string& bytes) {
    callers_[static_cast<size_t>(i)].out += bytes;
    flush(i);
  }

  void flush(int i) {
    Caller& c = callers_[static_cast<size_t>(i)];
    while (!c.out.empty()) {
      const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      c.out.erase(0, static_cast<size_t>(n));
    }
  }

  void report(long expected, double seconds) {
    const long lines = static_cast<long>(o_.callers) * o_.lines;
    std::printf("  traffic: %ld lines typed, %ld of %ld deliveries in %.2f s\n", lines,
                tally_.delivered, expected, seconds);
    std::printf("  throughput: %.0f lines/s typed, %.0f lines/s delivered\n",
                static_cast<double>(lines) / seconds,
                static_cast<double>(tally_.delivered) / seconds);
    std::vector<uint32_t>& l = tally_.latency_us;
    if (!l.empty()) {
      std::sort(l.begin(), l.end());
      auto at = [&](double q) {
        return static_cast<double>(l[std::min(
                   l.size() - 1, static_cast<size_t>(q * static_cast<double>(l.size())))]) /
               1000.0;
      };
      std::printf(
          "  latency (typed to shown, ms): p50 %.2f  p90 %.2f  p99 %.2f  p99.9 %.2f  max %.2f\n",
          at(0.5), at(0.9), at(0.99), at(0.999), static_cast<double>(l.back()) / 1000.0);
    }
    long missing = 0;
    for (size_t r = 0; r < callers_.size(); ++r) {
      for (size_t s = 0; s < callers_.size(); ++s) {
        if (r != s) missing += o_.lines - callers_[r].next[s];
      }
    }
    std::printf(
        "  lost: %ld (gaps %ld, never arrived %ld), reordered or duplicated: %ld, cut off: %ld\n",
        tally_.lost + missing, tally_.lost, missing, tally_.reordered, count(Caller::Stage::gone));
  }

  static double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
  }

  Options o_;
  Clock::time_point end_;
  std::string dir_;
  pid_t board_pid_ = -1;
  int board_err_ = -1;
  std::string board_log_;
  int port_ = 0;
  bool traffic_ = false;
  std::vector<Caller> callers_;
  std::vector<std::vector<Clock::time_point>> send_times_;
  Tally tally_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fputs(usage, stderr);
    return 2;
  }
  return Load(options).run();
}
