// board_load: many callers on loopback in one teleconference, against a board
// serve it starts itself. Reports deliveries per second, the latency from a
// line's sending to its arrival at each other caller, and whether any line
// was lost, reordered or duplicated. Every loop is bounded in count and in
// time; the program stops by itself.
//
// Two ways to load the board:
//   closed loop (--window W, --lines N): each talker keeps at most W lines in
//     flight, a line being in flight until the next caller has it, and types
//     N lines in all: the board's saturation.
//   open loop (--rate R, --duration S): each talker types R lines a second on
//     average, at random (Poisson) times, for S seconds, whatever the board
//     does meanwhile: a room's latency at a given load.
// --talkers T makes only the first T callers type; the rest listen.
//
// Once every caller is on line, the sockets are shared out among a few reader
// threads, each with an epoll of its own, so that reading a line late on the
// load's side does not pass for the board's latency. Caller i is read by
// thread i % readers; talker t types from the thread that reads caller t + 1,
// which is the caller whose hearing of t's line frees room in t's window.
//
// --cluster redis://HOST:PORT --nodes N starts N boards as nodes of one board
// on that broker and spreads the callers over them (caller i on node i % N),
// so that every line is heard on the other nodes and its latency is measured
// across them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <queue>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "board/accounts/accounts.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int max_callers = 9000;       // names load0000 to load8999; the board takes 10,000
constexpr int logging_on_at_once = 64;  // callers between connecting and the welcome

struct Options {
  std::string board;  // default: board beside this program
  std::string config = QOVRAN_SOURCE_DIR "/example";
  int callers = 300;
  int talkers = 0;  // 0: every caller
  int lines = 300;
  int window = 2;
  double rate = 0;  // lines a second a talker; 0: closed loop
  int duration = 30;
  int time_limit = 600;  // seconds, for the whole run
  int readers = 0;       // 0: min(8, cores / 2)
  bool json = false;
  std::string cluster;  // the broker of --nodes boards
  int nodes = 1;
};

constexpr const char* usage =
    "usage: board_load [--board PATH] [--config DIR] [--callers N] [--talkers N]\n"
    "                  [--lines N] [--window N] | [--rate R] [--duration SECONDS]\n"
    "                  [--time-limit SECONDS] [--readers N] [--json]\n"
    "                  [--cluster redis://HOST:PORT --nodes N]\n"
    "Starts board serve on 127.0.0.1 with accounts of its own and logs N callers on.\n"
    "Closed loop (the default): each talker types --lines lines, at most --window in\n"
    "flight. Open loop (--rate): each talker types R lines a second on average, at\n"
    "random times, for --duration seconds. Reports deliveries per second, latency\n"
    "and any loss; --json prints one JSON object instead.\n"
    "  --callers 2 to 9000 (default 300)   --talkers 1 to callers (default all)\n"
    "  --lines 1 to 100000 (default 300)   --window 1 to 1000 (default 2)\n"
    "  --rate 0.001 to 1000                --duration 1 to 3600 (default 30)\n"
    "  --time-limit 1 to 86400 (default 600)\n"
    "  --readers 1 to 64: threads reading the callers (default min(8, cores / 2))\n"
    "  --nodes 1 to 16: boards serving one board through the --cluster broker\n";

std::string beside_self(const std::string& file) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return file;
  const std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + file;
}

bool number(const std::string& text, double low, double high, double& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  return errno == 0 && end != text.c_str() && *end == '\0' && value >= low && value <= high;
}

bool whole(const std::string& text, int low, int high, int& value) {
  double v = 0;
  if (!number(text, low, high, v) || v != std::floor(v)) return false;
  value = static_cast<int>(v);
  return true;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--json") {
      o.json = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    bool ok = true;
    if (flag == "--callers") {
      ok = whole(value, 2, max_callers, o.callers);
    } else if (flag == "--talkers") {
      ok = whole(value, 1, max_callers, o.talkers);
    } else if (flag == "--lines") {
      ok = whole(value, 1, 100000, o.lines);
    } else if (flag == "--window") {
      ok = whole(value, 1, 1000, o.window);
    } else if (flag == "--rate") {
      ok = number(value, 0.001, 1000, o.rate);
    } else if (flag == "--duration") {
      ok = whole(value, 1, 3600, o.duration);
    } else if (flag == "--time-limit") {
      ok = whole(value, 1, 86400, o.time_limit);
    } else if (flag == "--readers") {
      ok = whole(value, 1, 64, o.readers);
    } else if (flag == "--board") {
      o.board = value;
    } else if (flag == "--config") {
      o.config = value;
    } else if (flag == "--cluster") {
      o.cluster = value;
    } else if (flag == "--nodes") {
      ok = whole(value, 1, 16, o.nodes);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "board_load: %s %s: not a value it takes\n", flag.c_str(),
                   value.c_str());
      return false;
    }
  }
  if (o.talkers == 0) o.talkers = o.callers;
  if (o.nodes > 1 && o.cluster.empty()) {
    std::fprintf(stderr, "board_load: --nodes serve one board through a broker: give --cluster\n");
    return false;
  }
  return o.talkers <= o.callers;
}

std::string name_of(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "load%04d", i);
  return name;
}

const std::string load_password = "load password";

// A caller's connection and where it stands. Once the traffic starts, `in`
// belongs to the thread that reads the caller, `out` and `in_flight` to the
// one that types for them; `sent` is published after the line's sending time
// is stored, so that a reader who sees the number sees the time.
struct Caller {
  int fd = -1;
  enum class Stage { waiting, name, password, welcome, on_line, gone } stage = Stage::waiting;
  std::string in;                // received, not yet read
  std::string out;               // to send
  std::atomic<int> sent{0};      // lines typed
  int in_flight = 0;             // closed loop: typed, not yet at the next caller
  std::atomic<bool> cut{false};  // the board closed the connection during the traffic
};

// What each caller heard of each talker.
struct Heard {
  std::vector<int> next;  // by talker: the sequence number expected next
};

struct Tally {
  long delivered = 0, lost = 0, reordered = 0, duplicated = 0;
  std::vector<uint32_t> latency_us;
  Clock::time_point last_delivery;
};

// One reader thread's share: its epoll, its counts, its own random times.
struct Reader {
  int index = 0;
  int epoll = -1;
  Tally tally;
  std::atomic<long> delivered{0};  // tally.delivered, for the main thread to watch
  std::map<std::pair<int, int>, std::set<int>> gaps;  // (caller, talker): lines not heard yet
  std::mt19937_64 rng;
  std::vector<char> buffer = std::vector<char>(size_t{1} << 18);
};

// CPU time (user and system) a process has used, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int k = 3; k <= 15 && fields >> field; ++k) {
    if (k == 14) user = std::strtoull(field.c_str(), nullptr, 10);
    if (k == 15) system = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Reads "<digits>" at s[at], moving at past them; -1 if there are none.
int read_number(std::string_view s, size_t& at) {
  if (at >= s.size() || s[at] < '0' || s[at] > '9') return -1;
  int value = 0;
  while (at < s.size() && s[at] >= '0' && s[at] <= '9' && value < 100000000) {
    value = value * 10 + (s[at++] - '0');
  }
  return value;
}

// The sender and sequence number of a teleconference line as the board shows
// it: "loadNNNN: " and the text typed, its color codes turned into escape
// sequences ("L <sender> <seq> ..."). False for any other line.
bool sender_and_seq(std::string_view line, int& sender, int& seq) {
  if (line.substr(0, 4) != "load") return false;
  const size_t colon = line.find(": ", 4);
  if (colon == std::string_view::npos || colon > 12) return false;
  size_t at = colon + 2;
  // Escape sequences ahead of the text: ESC [ parameters and a final byte.
  while (at < line.size() && line[at] == '\x1b') {
    ++at;
    while (at < line.size() && !(line[at] >= '@' && line[at] <= '~' && line[at] != '[')) ++at;
    ++at;
  }
  if (line.substr(at, 2) != "L ") return false;
  at += 2;
  sender = read_number(line, at);
  if (sender < 0 || at >= line.size() || line[at] != ' ') return false;
  ++at;
  seq = read_number(line, at);
  return seq >= 0;
}

// One line the board sent, without its CR LF: what follows the last carriage
// return (the board blanks a half-typed line with CR NUL, spaces, CR NUL before
// it shows another's, and a node of several takes a typed line's echo away
// with CR NUL ESC [ K), NULs, the erase and telnet commands left out.
std::string_view shown_part(std::string_view raw) {
  const size_t cr = raw.rfind('\r');
  if (cr != std::string_view::npos) raw.remove_prefix(cr + 1);
  while (!raw.empty() && raw.front() == '\0') raw.remove_prefix(1);
  if (raw.starts_with("\x1b[K")) raw.remove_prefix(3);
  while (raw.size() >= 2 && static_cast<uint8_t>(raw[0]) == 255) {
    const auto cmd = static_cast<uint8_t>(raw[1]);
    raw.remove_prefix(cmd >= 251 && cmd <= 254 && raw.size() >= 3 ? 3 : 2);
  }
  return raw;
}

long resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// As many descriptors as the system lets this process have: the soft limit
// raised to the hard one, for the load and for the board it starts.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

class Load {
 public:
  explicit Load(const Options& o) : o_(o), rng_(20261222) {}

  int run() {
    const auto started = Clock::now();
    end_ = started + std::chrono::seconds(o_.time_limit);
    raise_descriptor_limit();
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < static_cast<rlim_t>(o_.callers) + 64) {
      std::fprintf(stderr, "board_load: %d callers need %d descriptors; this system allows %lu\n",
                   o_.callers, o_.callers + 64, static_cast<unsigned long>(limit.rlim_cur));
      return 1;
    }
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0 || !make_accounts() || !start_board() || !start_other_nodes()) return 1;
    rss_empty_kb_ = resident_kb(board_pid_);
    say("board_load: %d callers (%d typing), %s\n", o_.callers, o_.talkers, mode().c_str());
    if (o_.nodes > 1) say("  on %d nodes of one board, through %s\n", o_.nodes, o_.cluster.c_str());

    callers_ = std::vector<Caller>(static_cast<size_t>(o_.callers));
    heard_.resize(static_cast<size_t>(o_.callers));
    for (Heard& h : heard_) h.next.assign(static_cast<size_t>(o_.talkers), 0);
    send_times_.assign(static_cast<size_t>(o_.talkers),
                       std::vector<Clock::time_point>(most_lines()));
    const auto logon_start = Clock::now();
    pump_until([&] {
      connect_more();
      return on_line_ + gone_ == o_.callers;
    });
    logon_s_ = seconds_since(logon_start);
    rss_idle_kb_ = resident_kb(board_pid_);
    say("  logon: %d callers on line in %.1f s\n", on_line_, logon_s_);

    const auto traffic_start = Clock::now();
    tally_.last_delivery = traffic_start;
    const double load_cpu_start = cpu_seconds(getpid());
    const double board_cpu_start = nodes_cpu_seconds();
    if (gone_ == 0) traffic(traffic_start);
    const double traffic_s =
        std::chrono::duration<double>(tally_.last_delivery - traffic_start).count();
    rss_end_kb_ = resident_kb(board_pid_);
    load_cpu_s_ = cpu_seconds(getpid()) - load_cpu_start;
    board_cpu_s_ = nodes_cpu_seconds() - board_cpu_start;

    const bool clean = report(traffic_s);
    stop_board();
    std::filesystem::remove_all(dir_);
    return clean ? 0 : 1;
  }

 private:
  template <typename... A>
  void say(const char* format, A... a) {
    if (!o_.json) std::printf(format, a...);
  }

  std::string mode() const {
    char text[96];
    if (o_.rate > 0) {
      std::snprintf(text, sizeof text, "open loop, %g lines/s each for %d s", o_.rate, o_.duration);
    } else {
      std::snprintf(text, sizeof text, "closed loop, %d lines each, window %d", o_.lines,
                    o_.window);
    }
    return text;
  }

  // The accounts as a text file, which the board reads, or imports into its
  // database at the first start.
  bool make_accounts() {
    dir_ = (std::filesystem::temp_directory_path() / "qovran-load-XXXXXX").string();
    if (mkdtemp(dir_.data()) == nullptr) return false;
    std::string hash;
    if (auto e = board::hash_password(load_password, hash)) {
      std::fprintf(stderr, "board_load: %s\n", e->c_str());
      return false;
    }
    // One hash for all: each logon still costs the board a full check.
    std::ofstream file(dir_ + "/accounts");
    for (int i = 0; i < o_.callers; ++i) file << name_of(i) << ':' << hash << ":COLOR:cp437\n";
    file.close();
    if (!file) std::fprintf(stderr, "board_load: cannot write %s/accounts\n", dir_.c_str());
    return static_cast<bool>(file);
  }

  bool start_board() {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return false;
    const std::string board = o_.board.empty() ? beside_self("board") : o_.board;
    const std::string callers = std::to_string(o_.callers + 8);
    board_pid_ = fork();
    if (board_pid_ == 0) {
      dup2(err[1], STDERR_FILENO);
      std::vector<std::string> args = {
          board,      "serve",       "--config",      o_.config, "--accounts", dir_ + "/accounts",
          "--listen", "127.0.0.1:0", "--max-callers", callers};
      const std::vector<std::string> node = node_flags(0);
      args.insert(args.end(), node.begin(), node.end());
      exec_args(args);
    }
    close(err[1]);
    board_err_ = err[0];
    fcntl(board_err_, F_SETFL, O_NONBLOCK);
    watch(board_err_, board_log_slot);
    const std::string serving = "serving telnet on 127.0.0.1:";
    pump_until([&] { return board_log_.find(serving) != std::string::npos || board_exited_; });
    const size_t at = board_log_.find(serving);
    if (at == std::string::npos) {
      std::fprintf(stderr, "board_load: board serve did not start:\n%s", board_log_.c_str());
      return false;
    }
    port_ = std::atoi(board_log_.c_str() + at + serving.size());
    return true;
  }

  static constexpr uint64_t board_log_slot = ~uint64_t{0};

  // --cluster and --node of node k, when there are several; nodes sharing
  // this machine share its cores between their write threads, as one board
  // takes them all (one a core beside its loop's, up to 8).
  std::vector<std::string> node_flags(int k) const {
    if (o_.cluster.empty()) return {};
    const int cores = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
    const int threads = std::max(1, std::min(8, cores - 1) / o_.nodes);
    return {"--cluster",       o_.cluster,
            "--node",          "load-node" + std::to_string(k),
            "--write-threads", std::to_string(threads)};
  }

  static void exec_args(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }

  // Nodes 1 to N - 1, each on accounts and a status socket of its own, its
  // log in a file (read for its port only).
  bool start_other_nodes() {
    const std::string board = o_.board.empty() ? beside_self("board") : o_.board;
    const std::string callers = std::to_string(o_.callers + 8);
    for (int k = 1; k < o_.nodes; ++k) {
      const std::string own = dir_ + "/node" + std::to_string(k);
      std::error_code failed;
      std::filesystem::copy_file(dir_ + "/accounts", own + ".accounts", failed);
      OtherNode& node = other_nodes_.emplace_back();
      node.log = own + ".log";
      node.pid = fork();
      if (node.pid == 0) {
        const int log = open(node.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(log, STDERR_FILENO);
        std::vector<std::string> args = {board,      "serve",           "--config",
                                         o_.config,  "--accounts",      own + ".accounts",
                                         "--listen", "127.0.0.1:0",     "--max-callers",
                                         callers,    "--status-socket", own + ".sock"};
        const std::vector<std::string> flags = node_flags(k);
        args.insert(args.end(), flags.begin(), flags.end());
        exec_args(args);
      }
      const std::string serving = "serving telnet on 127.0.0.1:";
      std::string text;
      pump_until([&] {
        std::ifstream in(node.log);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return text.find(serving) != std::string::npos ||
               waitpid(node.pid, nullptr, WNOHANG) == node.pid;
      });
      const size_t at = text.find(serving);
      if (at == std::string::npos) {
        std::fprintf(stderr, "board_load: node %d did not start:\n%s", k, text.c_str());
        return false;
      }
      node.port = std::atoi(text.c_str() + at + serving.size());
    }
    return true;
  }

  // The telnet port of the node caller i calls.
  int port_of(int i) const {
    const int k = i % o_.nodes;
    return k == 0 ? port_ : other_nodes_[static_cast<size_t>(k - 1)].port;
  }

  double nodes_cpu_seconds() const {
    double all = cpu_seconds(board_pid_);
    for (const OtherNode& node : other_nodes_) all += cpu_seconds(node.pid);
    return all;
  }

  void watch(int fd, uint64_t slot) {
    epoll_event e{};
    e.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;
    e.data.u64 = slot;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
  }

  // The board's log is read as it comes, so that the board never waits to
  // write it; only its end is kept.
  void drain_board_log() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(board_err_, buffer, sizeof buffer);
      if (n == 0) board_exited_ = true;
      if (n <= 0) return;
      board_log_.append(buffer, static_cast<size_t>(n));
      if (board_log_.size() > 65536) board_log_.erase(0, board_log_.size() - 32768);
    }
  }

  void stop_board() {
    for (Caller& c : callers_) {
      if (c.fd >= 0) close(c.fd);
      c.fd = -1;
    }
    for (const OtherNode& node : other_nodes_) kill(node.pid, SIGTERM);
    const auto nodes_deadline = Clock::now() + std::chrono::seconds(20);
    for (const OtherNode& node : other_nodes_) {
      while (waitpid(node.pid, nullptr, WNOHANG) != node.pid) {
        if (Clock::now() >= nodes_deadline) {
          kill(node.pid, SIGKILL);
          waitpid(node.pid, nullptr, 0);
          break;
        }
        usleep(20000);
        drain_board_log();
      }
    }
    kill(board_pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      if (waitpid(board_pid_, nullptr, WNOHANG) == board_pid_) return;
      usleep(20000);
      drain_board_log();
    }
    kill(board_pid_, SIGKILL);
    waitpid(board_pid_, nullptr, 0);
  }

  // Keeps a bounded number of callers logging on at once, so that none waits
  // past the board's logon timeout behind the others' password checks.
  void connect_more() {
    while (next_to_connect_ < o_.callers && logging_on_ < logging_on_at_once) {
      const int i = next_to_connect_++;
      Caller& c = callers_[static_cast<size_t>(i)];
      c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_of(i)));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (c.fd < 0 ||
          (connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)) {
        std::fprintf(stderr, "board_load: %s cannot connect: %s\n", name_of(i).c_str(),
                     std::strerror(errno));
        gone(i);
        continue;
      }
      const int on = 1;
      setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      c.stage = Caller::Stage::name;
      ++logging_on_;
      watch(c.fd, static_cast<uint64_t>(i));
    }
  }

  void gone(int i) {
    Caller& c = callers_[static_cast<size_t>(i)];
    if (c.stage == Caller::Stage::gone) return;
    if (c.stage == Caller::Stage::on_line) --on_line_;
    if (c.stage != Caller::Stage::on_line && c.stage != Caller::Stage::waiting) --logging_on_;
    c.stage = Caller::Stage::gone;
    ++gone_;
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
  }

  template <typename Done>
  void pump_until(Done done) {
    while (!done() && Clock::now() < end_) pump(100);
  }

  void pump(int timeout_ms) {
    epoll_event events[256];
    const int n = epoll_wait(epoll_, events, 256, timeout_ms);
    for (int k = 0; k < n; ++k) {
      const uint64_t slot = events[k].data.u64;
      if (slot == board_log_slot) {
        drain_board_log();
        continue;
      }
      const int i = static_cast<int>(slot);
      if (events[k].events & EPOLLOUT) flush(i);
      if (events[k].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) read_from(i);
    }
  }

  // During the logon, on the main thread: the prompts answered, and what an
  // on-line caller is shown meanwhile (others' arrivals) passed over.
  void read_from(int i) {
    Caller& c = callers_[static_cast<size_t>(i)];
    static char buffer[65536];
    for (;;) {
      if (c.stage == Caller::Stage::gone) return;
      const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) {
        std::fprintf(stderr, "board_load: %s was cut off\n", name_of(i).c_str());
        gone(i);
        return;
      }
      c.in.append(buffer, static_cast<size_t>(n));
      if (c.stage != Caller::Stage::on_line) logon_step(i);
      if (c.stage != Caller::Stage::on_line) continue;
      const size_t last = c.in.rfind("\r\n");
      if (last != std::string::npos) c.in.erase(0, last + 2);
    }
  }

  int readers() const {
    const int cores = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
    return std::min(o_.readers > 0 ? o_.readers : std::clamp(cores / 2, 1, 8), o_.callers);
  }
  int reader_of(int i) const { return i % static_cast<int>(readers_.size()); }
  int typer_of(int t) const { return reader_of((t + 1) % o_.callers); }

  // The traffic on the reader threads; the main thread keeps the board's log
  // drained and says when it is over.
  void traffic(Clock::time_point start) {
    close(epoll_);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    watch(board_err_, board_log_slot);
    const int count = readers();
    readers_ = std::vector<Reader>(static_cast<size_t>(count));
    for (int r = 0; r < count; ++r) {
      Reader& reader = readers_[static_cast<size_t>(r)];
      reader.index = r;
      reader.rng.seed(20261222 + static_cast<uint64_t>(r));
      reader.tally.last_delivery = start;
      reader.epoll = epoll_create1(EPOLL_CLOEXEC);
    }
    for (int i = 0; i < o_.callers; ++i) {
      const int fd = callers_[static_cast<size_t>(i)].fd;
      const int r = reader_of(i);
      const bool types = i < o_.talkers;
      const int t = types ? typer_of(i) : -1;
      epoll_event e{};
      e.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (t == r ? EPOLLOUT : 0U);
      e.data.u64 = static_cast<uint64_t>(i);
      epoll_ctl(readers_[static_cast<size_t>(r)].epoll, EPOLL_CTL_ADD, fd, &e);
      if (types && t != r) {
        e.events = EPOLLOUT | EPOLLET;
        epoll_ctl(readers_[static_cast<size_t>(t)].epoll, EPOLL_CTL_ADD, fd, &e);
      }
    }
    std::vector<std::thread> threads;
    for (Reader& reader : readers_) threads.emplace_back([&, start] { read_share(reader, start); });

    const auto delivered = [&] {
      long sum = 0;
      for (const Reader& reader : readers_) sum += reader.delivered.load(std::memory_order_relaxed);
      return sum;
    };
    if (o_.rate == 0) {
      const long expected = static_cast<long>(o_.talkers) * o_.lines * (o_.callers - 1);
      pump_until([&] { return delivered() >= expected || gone_.load() > 0; });
    } else {
      pump_until([&] { return done_typing_.load() == count || gone_.load() > 0; });
      // The lines still on their way, for as long as the slowest could take.
      const auto drain_until = Clock::now() + std::chrono::seconds(10);
      const long expected = expected_deliveries();
      while (delivered() < expected && Clock::now() < drain_until && Clock::now() < end_ &&
             gone_.load() == 0) {
        pump(100);
      }
    }
    stop_.store(true);
    for (std::thread& thread : threads) thread.join();
    for (Reader& reader : readers_) {
      close(reader.epoll);
      tally_.delivered += reader.tally.delivered;
      tally_.lost += reader.tally.lost;
      tally_.reordered += reader.tally.reordered;
      tally_.duplicated += reader.tally.duplicated;
      tally_.latency_us.insert(tally_.latency_us.end(), reader.tally.latency_us.begin(),
                               reader.tally.latency_us.end());
      tally_.last_delivery = std::max(tally_.last_delivery, reader.tally.last_delivery);
    }
  }

  // One reader thread: its callers read, its talkers' lines typed and sent.
  void read_share(Reader& reader, Clock::time_point start) {
    std::vector<int> typing;
    for (int t = 0; t < o_.talkers; ++t) {
      if (typer_of(t) == reader.index) typing.push_back(t);
    }
    // Open loop: each talker's next line at a random time, exponential gaps of mean 1/R.
    std::exponential_distribution<double> gap(o_.rate > 0 ? o_.rate : 1);
    const auto after = [&](Clock::time_point t) {
      return t + std::chrono::duration_cast<Clock::duration>(
                     std::chrono::duration<double>(gap(reader.rng)));
    };
    using Due = std::pair<Clock::time_point, int>;
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due;
    const auto stop_typing = start + std::chrono::seconds(o_.duration);
    bool typing_done = o_.rate == 0;
    if (o_.rate == 0) {
      reader.tally.latency_us.reserve(static_cast<size_t>(o_.talkers) *
                                      static_cast<size_t>(o_.lines) *
                                      static_cast<size_t>(o_.callers - 1) / readers_.size());
      for (const int t : typing) type_more(t);
    } else {
      for (const int t : typing) due.push({after(start), t});
    }
    epoll_event events[256];
    while (!stop_.load(std::memory_order_relaxed)) {
      int timeout_ms = 100;
      if (!typing_done) {
        const auto now = Clock::now();
        while (!due.empty() && due.top().first <= now) {
          const auto [at, t] = due.top();
          due.pop();
          type_line(t);
          if (const auto next = after(at); next < stop_typing) due.push({next, t});
        }
        if (due.empty() || now >= stop_typing) {
          typing_done = true;
          ++done_typing_;
        } else {
          const auto wait =
              std::chrono::duration_cast<std::chrono::microseconds>(due.top().first - now).count();
          timeout_ms = static_cast<int>(std::clamp<long>((wait + 999) / 1000, 0, 100));
        }
      }
      const int n = epoll_wait(reader.epoll, events, 256, timeout_ms);
      for (int k = 0; k < n; ++k) {
        const int i = static_cast<int>(events[k].data.u64);
        if ((events[k].events & EPOLLOUT) && i < o_.talkers && typer_of(i) == reader.index) {
          flush(i);
        }
        if ((events[k].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) &&
            reader_of(i) == reader.index) {
          read_traffic(reader, i);
        }
      }
    }
  }

  // Every recv's bytes read at once, each line stamped with the moment its recv returned.
  void read_traffic(Reader& reader, int i) {
    Caller& c = callers_[static_cast<size_t>(i)];
    char* buffer = reader.buffer.data();
    for (;;) {
      if (c.cut.load(std::memory_order_relaxed)) return;
      const ssize_t n = recv(c.fd, buffer, reader.buffer.size(), 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) {
        std::fprintf(stderr, "board_load: %s was cut off\n", name_of(i).c_str());
        if (!c.cut.exchange(true)) ++gone_;
        return;
      }
      const auto now = Clock::now();
      std::string_view data(buffer, static_cast<size_t>(n));
      const bool held = !c.in.empty();
      if (held) {
        c.in.append(data);
        data = c.in;
      }
      size_t begin = 0;
      for (size_t end; (end = data.find("\r\n", begin)) != std::string_view::npos;
           begin = end + 2) {
        line(reader, i, shown_part(data.substr(begin, end - begin)), now);
      }
      if (held) {
        c.in.erase(0, begin);
      } else {
        c.in.assign(data.substr(begin));
      }
    }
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
      --logging_on_;
      ++on_line_;
      return;
    }
    c.in.erase(0, at + std::strlen(awaited));
    queue(i, (c.stage == Caller::Stage::name ? name_of(i) : load_password) + "\r\n");
    c.stage = c.stage == Caller::Stage::name ? Caller::Stage::password : Caller::Stage::welcome;
    logon_step(i);
  }

  // A line the board showed caller i: a talker's typed line, or news.
  void line(Reader& reader, int i, std::string_view shown, Clock::time_point now) {
    int sender = -1, seq = -1;
    if (!sender_and_seq(shown, sender, seq) || sender >= o_.talkers || sender == i) return;
    const auto s = static_cast<size_t>(sender);
    // Not a line this run typed.
    if (seq >= callers_[s].sent.load(std::memory_order_acquire)) return;
    Tally& tally = reader.tally;
    int& expected = heard_[static_cast<size_t>(i)].next[s];
    if (seq < expected) {
      // Late: a gap filled (reordered) or a line heard twice (duplicated).
      auto gap = reader.gaps.find({i, sender});
      if (gap != reader.gaps.end() && gap->second.erase(seq) == 1) {
        ++tally.reordered;
        --tally.lost;
      } else {
        ++tally.duplicated;
        return;
      }
    } else {
      if (seq > expected) {
        auto& gap = reader.gaps[{i, sender}];
        for (int missing = expected; missing < seq; ++missing) gap.insert(missing);
        tally.lost += seq - expected;
      }
      expected = seq + 1;
    }
    ++tally.delivered;
    reader.delivered.store(tally.delivered, std::memory_order_relaxed);
    tally.last_delivery = now;
    const auto sent_at = send_times_[s][static_cast<size_t>(seq)];
    tally.latency_us.push_back(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - sent_at).count()));
    if (o_.rate == 0 && (sender + 1) % o_.callers == i) {
      --callers_[s].in_flight;
      type_more(sender);
    }
  }

  // The most lines a talker can type: all of them in the closed loop; in the
  // open loop far past what a Poisson count of mean R x S reaches (ten of its
  // standard deviations), so that the room for their times is made once.
  size_t most_lines() const {
    if (o_.rate == 0) return static_cast<size_t>(o_.lines);
    const double mean = o_.rate * o_.duration;
    return static_cast<size_t>(mean + 10 * std::sqrt(mean) + 16);
  }

  void type_line(int i) {
    Caller& c = callers_[static_cast<size_t>(i)];
    if (c.cut.load(std::memory_order_relaxed)) return;
    const int seq = c.sent.load(std::memory_order_relaxed);
    auto& times = send_times_[static_cast<size_t>(i)];
    if (static_cast<size_t>(seq) >= times.size()) return;
    times[static_cast<size_t>(seq)] = Clock::now();
    c.sent.store(seq + 1, std::memory_order_release);
    queue(i,
          "~1L " + std::to_string(i) + " " + std::to_string(seq) + " ~2payload ~03of ~B4load\r\n");
  }

  void type_more(int i) {
    Caller& c = callers_[static_cast<size_t>(i)];
    while (c.in_flight < o_.window && c.sent.load(std::memory_order_relaxed) < o_.lines) {
      ++c.in_flight;
      type_line(i);
    }
  }

  long expected_deliveries() const {
    long lines = 0;
    for (int t = 0; t < o_.talkers; ++t) lines += callers_[static_cast<size_t>(t)].sent.load();
    return lines * (o_.callers - 1);
  }

  void queue(int i, const std::string& bytes) {
    callers_[static_cast<size_t>(i)].out += bytes;
    flush(i);
  }

  void flush(int i) {
    Caller& c = callers_[static_cast<size_t>(i)];
    while (!c.out.empty() && c.fd >= 0) {
      const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      c.out.erase(0, static_cast<size_t>(n));
    }
  }

  bool report(double seconds) {
    const long expected = expected_deliveries();
    long never = 0;  // lines typed that a caller never heard, after its last one
    for (int r = 0; r < o_.callers; ++r) {
      for (int t = 0; t < o_.talkers; ++t) {
        if (r != t) {
          never += callers_[static_cast<size_t>(t)].sent -
                   heard_[static_cast<size_t>(r)].next[static_cast<size_t>(t)];
        }
      }
    }
    const long lost = tally_.lost + never;
    long lines = 0;
    for (int t = 0; t < o_.talkers; ++t) lines += callers_[static_cast<size_t>(t)].sent;
    std::vector<uint32_t>& l = tally_.latency_us;
    std::sort(l.begin(), l.end());
    const auto at = [&](double q) {
      if (l.empty()) return 0.0;
      const auto k = std::min(l.size() - 1, static_cast<size_t>(q * static_cast<double>(l.size())));
      return static_cast<double>(l[k]) / 1000.0;
    };
    const double per_s = seconds > 0 ? static_cast<double>(tally_.delivered) / seconds : 0;
    const bool clean = tally_.delivered == expected && lost == 0 && tally_.duplicated == 0 &&
                       tally_.reordered == 0 && gone_ == 0;
    if (o_.json) {
      std::printf(
          "{\"callers\": %d, \"talkers\": %d, \"lines\": %ld, \"deliveries\": %ld, "
          "\"deliveries_per_s\": %.0f, \"p50_ms\": %.3f, \"p99_ms\": %.3f, \"max_ms\": %.3f, "
          "\"lost\": %ld, \"reordered\": %ld, \"duplicated\": %ld, \"cut_off\": %d, "
          "\"logon_s\": %.2f, \"server_rss_kb\": %ld, \"server_rss_empty_kb\": %ld, "
          "\"server_rss_idle_kb\": %ld, \"load_cpu_s\": %.2f, \"server_cpu_s\": %.2f, "
          "\"nodes\": %d}\n",
          o_.callers, o_.talkers, lines, tally_.delivered, per_s, at(0.5), at(0.99),
          l.empty() ? 0.0 : static_cast<double>(l.back()) / 1000.0, lost, tally_.reordered,
          tally_.duplicated, gone_.load(), logon_s_, rss_end_kb_, rss_empty_kb_, rss_idle_kb_,
          load_cpu_s_, board_cpu_s_, o_.nodes);
      return clean;
    }
    std::printf("  traffic: %ld lines typed, %ld of %ld deliveries in %.2f s\n", lines,
                tally_.delivered, expected, seconds);
    std::printf("  throughput: %.0f deliveries/s\n", per_s);
    std::printf(
        "  latency (typed to shown, ms): p50 %.2f  p90 %.2f  p99 %.2f  p99.9 %.2f  max %.2f\n",
        at(0.5), at(0.9), at(0.99), at(0.999),
        l.empty() ? 0.0 : static_cast<double>(l.back()) / 1000.0);
    std::printf("  lost: %ld, reordered: %ld, duplicated: %ld, cut off: %d\n", lost,
                tally_.reordered, tally_.duplicated, gone_.load());
    std::printf("  CPU during the traffic (s): board_load %.2f on %zu readers, board %.2f\n",
                load_cpu_s_, readers_.size(), board_cpu_s_);
    std::printf(
        "  board memory (VmRSS, KiB): %ld empty, %ld with every caller idle, %ld at the end\n",
        rss_empty_kb_, rss_idle_kb_, rss_end_kb_);
    std::printf("  result: %s\n", clean ? "every line arrived once, in order" : "FAILED");
    return clean;
  }

  static double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
  }

  Options o_;
  std::mt19937_64 rng_;
  Clock::time_point end_;
  std::string dir_;
  int epoll_ = -1;
  pid_t board_pid_ = -1;
  int board_err_ = -1;
  bool board_exited_ = false;
  std::string board_log_;
  int port_ = 0;
  struct OtherNode {
    pid_t pid = -1;
    int port = 0;
    std::string log;
  };
  std::vector<OtherNode> other_nodes_;  // --nodes beside the first
  std::vector<Caller> callers_;
  std::vector<Heard> heard_;
  std::vector<Reader> readers_;
  std::atomic<bool> stop_{false};    // the reader threads stop
  std::atomic<int> done_typing_{0};  // open loop: reader threads past their last line
  int next_to_connect_ = 0;
  int logging_on_ = 0;
  int on_line_ = 0;
  std::atomic<int> gone_{0};
  double load_cpu_s_ = 0, board_cpu_s_ = 0;  // during the traffic
  double logon_s_ = 0;
  long rss_empty_kb_ = -1, rss_idle_kb_ = -1, rss_end_kb_ = -1;
  std::vector<std::vector<Clock::time_point>> send_times_;  // by talker, by sequence number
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
