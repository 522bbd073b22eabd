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
// --ways telnet=50%,ssh=25%,web=25% spreads the callers over the ways in,
// talkers and listeners alike: SSH through libssh's client, the web through
// libwebsockets' client (ways.h).
// --nodes N starts N boards as nodes of one board on one broker (--cluster
// redis://HOST:PORT, else a redis-server of the load's own) and spreads the
// callers over them, caller i on node i % N, so that most of a line's
// hearers are on other nodes than its typist; --kill-node S kills the last
// node (SIGKILL) S seconds into the traffic, its callers then counted apart.
//
// Once every caller is on line, the sockets are shared out among a few reader
// threads, each with an epoll of its own, so that reading a line late on the
// load's side does not pass for the board's latency. Caller i is read by
// thread i % readers; a telnet talker t types from the thread that reads
// caller t + 1, which is the caller whose hearing of t's line frees room in
// t's window; an SSH or web talker from its own reader's thread (its
// library's session is used from one thread), told by that thread's mailbox.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include <memory>
#include <mutex>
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
#include "nodes.h"
#include "ways.h"

namespace {

using Clock = std::chrono::steady_clock;
using load::Way;

constexpr int max_callers = 10000;  // names load0000 to load9999, as many as the board takes
constexpr int ways = 3;             // telnet, ssh, web
// After the traffic, before the memory it keeps is read: past two of the
// board's once-a-second looks at its callers.
constexpr auto settle_time = std::chrono::milliseconds(2500);
constexpr int ssh_logon_threads = 16;               // SSH logons made side by side, each blocking
constexpr int window_cols = 100, window_rows = 40;  // the pty's and the page's
constexpr int logging_on_at_once = 64;              // callers between connecting and the welcome

struct Options {
  std::string board;  // default: board beside this program
  std::string config = QOVRAN_SOURCE_DIR "/example";
  int callers = 300;
  int talkers = 0;  // 0: every caller
  int lines = 300;
  int window = 2;
  double rate = 0;  // lines a second a talker; 0: closed loop
  int duration = 30;
  int time_limit = 600;    // seconds, for the whole run
  int readers = 0;         // 0: min(8, cores / 2)
  int write_threads = -1;  // the board's --write-threads; -1: its own default
  int poll_us = 0;         // a reader polls this long after its last event before it sleeps
  bool json = false;
  bool web_tls = false;            // the web callers over wss://, the board's page over HTTPS
  double share[ways] = {1, 0, 0};  // of the callers, by way
  std::string cluster;             // the nodes' broker; empty: one of the load's own
  int nodes = 1;
  int kill_after = 0;  // seconds into the traffic the last node is killed; 0: never
};

constexpr const char* usage =
    "usage: board_load [--board PATH] [--config DIR] [--callers N] [--talkers N]\n"
    "                  [--lines N] [--window N] | [--rate R] [--duration SECONDS]\n"
    "                  [--time-limit SECONDS] [--readers N] [--ways LIST] [--web-tls] [--json]\n"
    "                  [--nodes N [--cluster redis://HOST:PORT] [--kill-node SECONDS]]\n"
    "                  [--write-threads N] [--poll-us N]\n"
    "Starts board serve on 127.0.0.1 with accounts of its own and logs N callers on.\n"
    "Closed loop (the default): each talker types --lines lines, at most --window in\n"
    "flight. Open loop (--rate): each talker types R lines a second on average, at\n"
    "random times, for --duration seconds. Reports deliveries per second, latency\n"
    "and any loss; --json prints one JSON object instead.\n"
    "  --callers 2 to 10000 (default 300)  --talkers 1 to callers (default all)\n"
    "  --lines 1 to 100000 (default 300)   --window 1 to 100000 (default 2)\n"
    "  --rate 0.001 to 1000                --duration 1 to 3600 (default 30)\n"
    "  --time-limit 1 to 86400 (default 600)\n"
    "  --readers 1 to 64: threads reading the callers (default min(8, cores / 2))\n"
    "  --poll-us 0 to 10000: a reader polls its callers that many microseconds after\n"
    "    their last event before it sleeps (default 0: it sleeps at once)\n"
    "  --write-threads 0 to 64: the board serve's own flag, for every node (default: the\n"
    "    board's default; with --nodes, the cores' share of each)\n"
    "  --ways telnet=50%,ssh=25%,web=25%: the ways in and each one's share of the\n"
    "    callers (default telnet; a way without a share takes an equal part of what is left)\n"
    "  --web-tls: the board serves the web with TLS (a certificate made for the run)\n"
    "    and the web callers speak wss://\n"
    "  --nodes 1 to 16: boards serving one board through one broker, the callers spread\n"
    "    over them (--cluster: that broker; default a redis-server of the load's own)\n"
    "  --kill-node 1 to 3600: the last node killed that many seconds into the traffic\n";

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

// "telnet=50%,ssh=25%,web" into shares that add up to 1.
bool parse_ways(const std::string& text, double (&share)[ways]) {
  double given[ways] = {-1, -1, -1};
  bool named[ways] = {};
  size_t begin = 0;
  while (begin <= text.size()) {
    const size_t end = std::min(text.find(',', begin), text.size());
    const std::string item = text.substr(begin, end - begin);
    const size_t eq = item.find('=');
    const std::string name = item.substr(0, eq);
    int w = 0;
    while (w < ways && name != load::way_name(static_cast<Way>(w))) ++w;
    if (w == ways || named[w]) return false;
    named[w] = true;
    if (eq != std::string::npos) {
      std::string value = item.substr(eq + 1);
      if (!value.empty() && value.back() == '%') value.pop_back();
      if (!number(value, 0, 100, given[w])) return false;
      given[w] /= 100;
    }
    begin = end + 1;
  }
  double left = 1;
  int open = 0;
  for (int w = 0; w < ways; ++w) {
    if (given[w] >= 0) left -= given[w];
    if (named[w] && given[w] < 0) ++open;
  }
  if (left < -1e-9 || (open == 0 && left > 1e-9)) return false;
  for (int w = 0; w < ways; ++w) {
    share[w] = !named[w] ? 0 : given[w] >= 0 ? given[w] : left / open;
  }
  return true;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--json") {
      o.json = true;
      continue;
    }
    if (flag == "--web-tls") {
      o.web_tls = true;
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
      ok = whole(value, 1, 100000, o.window);
    } else if (flag == "--rate") {
      ok = number(value, 0.001, 1000, o.rate);
    } else if (flag == "--duration") {
      ok = whole(value, 1, 3600, o.duration);
    } else if (flag == "--time-limit") {
      ok = whole(value, 1, 86400, o.time_limit);
    } else if (flag == "--readers") {
      ok = whole(value, 1, 64, o.readers);
    } else if (flag == "--write-threads") {
      ok = whole(value, 0, 64, o.write_threads);
    } else if (flag == "--poll-us") {
      ok = whole(value, 0, 10000, o.poll_us);
    } else if (flag == "--ways") {
      ok = parse_ways(value, o.share);
    } else if (flag == "--board") {
      o.board = value;
    } else if (flag == "--config") {
      o.config = value;
    } else if (flag == "--cluster") {
      o.cluster = value;
    } else if (flag == "--nodes") {
      ok = whole(value, 1, 16, o.nodes);
    } else if (flag == "--kill-node") {
      ok = whole(value, 1, 3600, o.kill_after);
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
  if (o.kill_after > 0 && (o.nodes < 2 || o.rate == 0 || o.kill_after >= o.duration)) {
    std::fprintf(stderr,
                 "board_load: --kill-node needs --nodes 2 or more and --rate, and comes before "
                 "the --duration is over\n");
    return false;
  }
  if (!o.cluster.empty() && o.nodes < 2) {
    std::fprintf(stderr, "board_load: --cluster is the broker of --nodes 2 or more\n");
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
  Way way = Way::telnet;
  int fd = -1;                           // telnet's and SSH's socket
  std::unique_ptr<load::SshCaller> ssh;  // SSH's session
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

// Deliveries, losses and latencies by the way the hearer came.
struct Tally {
  long delivered[ways] = {}, lost[ways] = {};
  long reordered = 0, duplicated = 0;
  std::vector<uint32_t> latency_us[ways];
  std::vector<uint32_t> across_us;  // with several nodes: heard on another node than typed
  long kept = 0;                    // --kill-node: deliveries between callers of the nodes kept
  Clock::time_point last_delivery;
  long all_delivered() const { return delivered[0] + delivered[1] + delivered[2]; }
};

// One reader thread's share: its epoll, its counts, its own random times.
struct Reader {
  int index = 0;
  int epoll = -1;
  Tally tally;
  std::atomic<long> delivered{0};  // tally.delivered, for the main thread to watch
  std::atomic<long> kept{0};       // tally.kept, likewise
  std::map<std::pair<int, int>, std::set<int>> gaps;  // (caller, talker): lines not heard yet
  std::mt19937_64 rng;
  std::vector<char> buffer = std::vector<char>(size_t{1} << 18);
  std::unique_ptr<load::WebCallers> web;  // its web callers' library
  // Closed loop: talkers of this thread whose next caller heard a line, told
  // by the threads that read those callers.
  int mailbox = -1;  // an eventfd
  std::mutex mail_lock;
  std::vector<int> mail;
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
    // A web caller holds one descriptor, as telnet and SSH callers do.
    if (limit.rlim_cur < static_cast<rlim_t>(o_.callers) + 64) {
      std::fprintf(stderr, "board_load: %d callers need %d descriptors; this system allows %lu\n",
                   o_.callers, o_.callers + 64, static_cast<unsigned long>(limit.rlim_cur));
      return 1;
    }
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    callers_ = std::vector<Caller>(static_cast<size_t>(o_.callers));
    assign_ways();
    if (epoll_ < 0 || !make_config() || !make_accounts() || !start_broker() || !start_board() ||
        !start_other_nodes()) {
      stop_board();
      return 1;
    }
    rss_empty_kb_ = resident_kb(board_pid_);
    say("board_load: %d callers (%d typing), %s\n", o_.callers, o_.talkers, mode().c_str());
    if (o_.nodes > 1)
      say("  on %d nodes of one board, through %s\n", o_.nodes, broker_url_.c_str());

    if (!make_readers()) return 1;
    heard_.resize(static_cast<size_t>(o_.callers));
    for (Heard& h : heard_) h.next.assign(static_cast<size_t>(o_.talkers), 0);
    send_times_.assign(static_cast<size_t>(o_.talkers),
                       std::vector<Clock::time_point>(most_lines()));
    const auto logon_start = Clock::now();
    log_on_ssh();
    for (Reader& reader : readers_) {
      if (reader.web) watch_web(reader, epoll_);
    }
    pump_until([&] {
      connect_more();
      for (Reader& reader : readers_) {
        if (reader.web)
          serve_web(reader, [&](int i, const std::string& data, Clock::time_point) {
            logon_bytes(i, data);
          });
      }
      return on_line_ + gone_ == o_.callers;
    });
    logon_s_ = seconds_since(logon_start);
    rss_idle_kb_ = resident_kb(board_pid_);
    say("  logon: %d callers on line in %.1f s\n", on_line_, logon_s_);

    const auto traffic_start = Clock::now();
    tally_.last_delivery = traffic_start;
    const double load_cpu_start = cpu_seconds(getpid());
    const double board_cpu_start = nodes_cpu_seconds();
    const double broker_cpu_start = o_.nodes > 1 ? load::broker_cpu_seconds(broker_url_) : -1;
    if (gone_ == 0) traffic(traffic_start);
    const double traffic_s =
        std::chrono::duration<double>(tally_.last_delivery - traffic_start).count();
    rss_end_kb_ = resident_kb(board_pid_);
    load_cpu_s_ = cpu_seconds(getpid()) - load_cpu_start;
    board_cpu_s_ = nodes_cpu_seconds() + killed_cpu_s_ - board_cpu_start;
    if (broker_cpu_start >= 0)
      broker_cpu_s_ = load::broker_cpu_seconds(broker_url_) - broker_cpu_start;
    // What the board keeps once it has looked at its callers again at rest
    // (it does each second), every caller still on line.
    std::this_thread::sleep_for(settle_time);
    rss_settled_kb_ = resident_kb(board_pid_);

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

  bool uses(Way way) const { return o_.share[static_cast<int>(way)] > 0; }

  // A folder of the load's own, with the configuration's files copied into
  // it: the board makes its SSH host key there.
  bool make_config() {
    dir_ = (std::filesystem::temp_directory_path() / "qovran-load-XXXXXX").string();
    if (mkdtemp(dir_.data()) == nullptr) return false;
    config_ = dir_ + "/config";
    std::error_code error;
    std::filesystem::create_directory(config_, error);
    for (const char* file : {"QOVRAN.MDF", "QOVRAN.MSG"}) {
      std::filesystem::copy_file(o_.config + "/" + file, config_ + "/" + file, error);
      if (error) {
        std::fprintf(stderr, "board_load: cannot copy %s/%s: %s\n", o_.config.c_str(), file,
                     error.message().c_str());
        return false;
      }
    }
    return true;
  }

  // Caller i's way: the shares spread evenly along the callers, so that
  // talkers and listeners alike come by every way.
  void assign_ways() {
    double owed[ways] = {};
    for (Caller& c : callers_) {
      int best = 0;
      for (int w = 0; w < ways; ++w) {
        owed[w] += o_.share[w];
        if (owed[w] > owed[best]) best = w;
      }
      owed[best] -= 1;
      c.way = static_cast<Way>(best);
      ++by_way_[best];
    }
  }

  // The accounts as a text file, which the board reads, or imports into its
  // database at the first start.
  bool make_accounts() {
    const board::Result<std::string> hashed = board::hash_password(load_password);
    if (!hashed) {
      std::fprintf(stderr, "board_load: %s\n", hashed.error().message().c_str());
      return false;
    }
    const std::string& hash = *hashed;
    // One hash for all: each logon still costs the board a full check.
    std::ofstream file(dir_ + "/accounts");
    // A telnet caller on a CP437 terminal, the others on UTF-8 ones, as
    // their clients would be.
    for (int i = 0; i < o_.callers; ++i) {
      const bool telnet = callers_[static_cast<size_t>(i)].way == Way::telnet;
      file << name_of(i) << ':' << hash << ":COLOR:" << (telnet ? "cp437" : "utf8") << '\n';
    }
    file.close();
    if (!file) std::fprintf(stderr, "board_load: cannot write %s/accounts\n", dir_.c_str());
    return static_cast<bool>(file);
  }

  bool start_board() {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return false;
    const std::string board = o_.board.empty() ? beside_self("board") : o_.board;
    std::vector<std::string> args = {
        board,           "serve",
        "--config",      config_,
        "--accounts",    dir_ + "/accounts",
        "--listen",      "127.0.0.1:0",
        "--max-callers", std::to_string(std::min(o_.callers + 8, max_callers))};
    if (uses(Way::ssh)) args.insert(args.end(), {"--ssh", "127.0.0.1:0"});
    if (uses(Way::web)) args.insert(args.end(), {"--web", "127.0.0.1:0"});
    if (uses(Way::web) && o_.web_tls) {
      // A certificate of the run's own, in its folder: the callers take it
      // without checking it.
      const std::string make =
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
          "-subj /CN=127.0.0.1 -keyout " +
          dir_ + "/web-key.pem -out " + dir_ + "/web-cert.pem 2>/dev/null";
      if (std::system(make.c_str()) != 0 || chmod((dir_ + "/web-key.pem").c_str(), 0600) != 0) {
        std::fprintf(stderr, "board_load: --web-tls: openssl could not make a certificate\n");
        return false;
      }
      web_tls_args_ = {"--web-tls-cert", dir_ + "/web-cert.pem", "--web-tls-key",
                       dir_ + "/web-key.pem"};
      args.insert(args.end(), web_tls_args_.begin(), web_tls_args_.end());
    }
    const std::vector<std::string> node = node_flags(0);
    args.insert(args.end(), node.begin(), node.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    board_pid_ = fork();
    if (board_pid_ == 0) {
      dup2(err[1], STDERR_FILENO);
      execv(board.c_str(), argv.data());
      _exit(127);
    }
    close(err[1]);
    board_err_ = err[0];
    fcntl(board_err_, F_SETFL, O_NONBLOCK);
    watch(board_err_, board_log_slot);
    // The board tells each way in as it starts serving it, telnet first
    // and the web last.
    const std::string serving = "serving telnet on 127.0.0.1:";
    const std::string ssh = "serving SSH on 127.0.0.1:";
    const std::string web = o_.web_tls ? "serving the web on https://127.0.0.1:"
                                       : "serving the web on http://127.0.0.1:";
    const std::string& last = uses(Way::web) ? web : uses(Way::ssh) ? ssh : serving;
    pump_until([&] { return board_log_.find(last) != std::string::npos || board_exited_; });
    port_ = load::port_after(board_log_, serving);
    ssh_port_ = load::port_after(board_log_, ssh);
    web_port_ = load::port_after(board_log_, web);
    if (port_ == 0 || (uses(Way::ssh) && ssh_port_ == 0) || (uses(Way::web) && web_port_ == 0)) {
      std::fprintf(stderr, "board_load: board serve did not start:\n%s", board_log_.c_str());
      return false;
    }
    return true;
  }

  static constexpr uint64_t board_log_slot = ~uint64_t{0};

  // The nodes' broker: the one given, else one of the load's own.
  bool start_broker() {
    if (o_.nodes < 2) return true;
    broker_url_ = o_.cluster;
    if (!broker_url_.empty()) return true;
    const std::string error = broker_.start(dir_);
    if (!error.empty()) {
      std::fprintf(stderr, "board_load: %s\n", error.c_str());
      return false;
    }
    broker_url_ = broker_.url();
    return true;
  }

  // --cluster and --node of node k, when there are several, and its
  // --write-threads: as given to the load, else nodes sharing this machine
  // share its cores between their write threads, as one board takes them
  // all (one a core beside its loop's, up to 8).
  std::vector<std::string> node_flags(int k) const {
    std::vector<std::string> flags;
    int threads = o_.write_threads;
    if (o_.nodes >= 2) {
      flags = {"--cluster", broker_url_, "--node", "load-node" + std::to_string(k)};
      const int cores = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
      if (threads < 0) threads = std::max(1, std::min(8, cores - 1) / o_.nodes);
    }
    if (threads >= 0) flags.insert(flags.end(), {"--write-threads", std::to_string(threads)});
    return flags;
  }

  // Nodes 1 to N - 1, one after the other (the first made the SSH host key
  // they share), each with accounts and a status socket of its own.
  bool start_other_nodes() {
    const std::string board = o_.board.empty() ? beside_self("board") : o_.board;
    for (int k = 1; k < o_.nodes; ++k) {
      const std::string own = dir_ + "/node" + std::to_string(k);
      std::error_code failed;
      std::filesystem::copy_file(dir_ + "/accounts", own + ".accounts", failed);
      std::vector<std::string> args = {board,
                                       "serve",
                                       "--config",
                                       config_,
                                       "--accounts",
                                       own + ".accounts",
                                       "--listen",
                                       "127.0.0.1:0",
                                       "--max-callers",
                                       std::to_string(std::min(o_.callers + 8, max_callers)),
                                       "--status-socket",
                                       own + ".sock"};
      if (uses(Way::ssh)) args.insert(args.end(), {"--ssh", "127.0.0.1:0"});
      if (uses(Way::web)) args.insert(args.end(), {"--web", "127.0.0.1:0"});
      args.insert(args.end(), web_tls_args_.begin(), web_tls_args_.end());
      const std::vector<std::string> flags = node_flags(k);
      args.insert(args.end(), flags.begin(), flags.end());
      load::Node& node = nodes_.emplace_back();
      node.log = own + ".log";
      const std::string error =
          load::start_node(args, uses(Way::ssh), uses(Way::web), o_.web_tls, 60, node);
      if (!error.empty()) {
        std::fprintf(stderr, "board_load: node %d: %s", k, error.c_str());
        return false;
      }
    }
    return true;
  }

  int node_of(int i) const { return i % o_.nodes; }
  // The ports of the node caller i calls.
  int port_of(int i, Way way) const {
    const int k = node_of(i);
    if (k == 0) return way == Way::ssh ? ssh_port_ : way == Way::web ? web_port_ : port_;
    const load::Node& node = nodes_[static_cast<size_t>(k - 1)];
    return way == Way::ssh ? node.ssh : way == Way::web ? node.web : node.telnet;
  }
  // Caller i is on the node --kill-node kills.
  bool victim(int i) const { return o_.kill_after > 0 && node_of(i) == o_.nodes - 1; }

  double nodes_cpu_seconds() const {
    double all = cpu_seconds(board_pid_);
    for (const load::Node& node : nodes_) {
      if (node.pid > 0) all += cpu_seconds(node.pid);
    }
    return all;
  }

  // --kill-node: the last node killed once its time into the traffic came.
  void kill_when_due(Clock::time_point start) {
    if (o_.kill_after == 0 || killed_ || Clock::now() < start + std::chrono::seconds(o_.kill_after))
      return;
    killed_ = true;
    load::Node& node = nodes_.back();
    killed_cpu_s_ = cpu_seconds(node.pid);
    kill(node.pid, SIGKILL);
    waitpid(node.pid, nullptr, 0);
    node.pid = -1;
    say("  node %d killed %d s into the traffic\n", o_.nodes - 1, o_.kill_after);
  }

  // edge: edge-triggered, for reading and writing; else level-triggered,
  // for reading (libssh's socket, which libssh itself writes).
  void watch(int fd, uint64_t slot, bool edge = true) {
    epoll_event e{};
    e.events = edge ? EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP : EPOLLIN | EPOLLRDHUP;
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

  // Every caller hangs up (an SSH session closes its own socket, the web's
  // library its own), then the board is stopped.
  void stop_board() {
    for (Caller& c : callers_) {
      if (c.way == Way::telnet && c.fd >= 0) close(c.fd);
      c.ssh.reset();
      c.fd = -1;
    }
    for (Reader& reader : readers_) reader.web.reset();
    for (load::Node& node : nodes_) load::stop_node(node, 20);
    if (board_pid_ <= 0) return;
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

  // SSH callers log on first, each blocking on one of a few threads of its
  // own (libssh's key exchange and logon are made in turn), before anyone
  // else: the rest of the logon reads them on this thread with the others.
  void log_on_ssh() {
    std::vector<int> ssh;
    for (int i = 0; i < o_.callers; ++i) {
      if (callers_[static_cast<size_t>(i)].way == Way::ssh) ssh.push_back(i);
    }
    std::atomic<size_t> next{0};
    std::mutex report;
    std::vector<std::thread> threads;
    const auto log_on = [&] {
      for (size_t k; (k = next++) < ssh.size();) {
        const int i = ssh[k];
        Caller& c = callers_[static_cast<size_t>(i)];
        c.ssh = std::make_unique<load::SshCaller>();
        const std::string error = c.ssh->open(i, port_of(i, Way::ssh), name_of(i), load_password,
                                              window_cols, window_rows);
        const std::lock_guard<std::mutex> hold(report);
        if (!error.empty()) {
          std::fprintf(stderr, "board_load: %s: %s\n", name_of(i).c_str(), error.c_str());
          c.ssh.reset();
          c.stage = Caller::Stage::gone;
          ++gone_;
          continue;
        }
        c.fd = c.ssh->fd();
        c.stage = Caller::Stage::on_line;
        ++on_line_;
      }
    };
    const size_t count = std::min<size_t>(ssh_logon_threads, ssh.size());
    for (size_t t = 0; t < count; ++t) threads.emplace_back(log_on);
    while (next.load() < ssh.size() && Clock::now() < end_) pump(100);
    for (std::thread& thread : threads) thread.join();
    for (const int i : ssh) {
      const Caller& c = callers_[static_cast<size_t>(i)];
      if (c.stage == Caller::Stage::on_line) watch(c.fd, static_cast<uint64_t>(i), false);
    }
  }

  // Keeps a bounded number of callers logging on at once, so that none waits
  // past the board's logon timeout behind the others' password checks.
  void connect_more() {
    while (next_to_connect_ < o_.callers && logging_on_ < logging_on_at_once) {
      const int i = next_to_connect_++;
      Caller& c = callers_[static_cast<size_t>(i)];
      if (c.way == Way::ssh) continue;  // on line already
      c.stage = Caller::Stage::name;
      ++logging_on_;
      if (c.way == Way::web) {
        if (!web_of(i).connect(i, port_of(i, Way::web))) {
          std::fprintf(stderr, "board_load: %s cannot connect to the web\n", name_of(i).c_str());
          gone(i);
        }
        continue;
      }
      c.fd = load::connect_from(i, port_of(i, Way::telnet), false);
      if (c.fd < 0) {
        std::fprintf(stderr, "board_load: %s cannot connect: %s\n", name_of(i).c_str(),
                     std::strerror(errno));
        gone(i);
        continue;
      }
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
    if (c.way == Way::telnet && c.fd >= 0) close(c.fd);
    c.ssh.reset();
    c.fd = -1;
  }

  template <typename Done>
  void pump_until(Done done) {
    while (!done() && Clock::now() < end_) pump(100);
  }

  // The epoll data of reader r's web callers' loop and of its mailbox; a
  // caller's is its number.
  static constexpr uint64_t web_slot = uint64_t{1} << 63;
  static constexpr uint64_t mail_slot = uint64_t{1} << 62;
  load::WebCallers& web_of(int i) { return *readers_[static_cast<size_t>(reader_of(i))].web; }

  static void watch_web(Reader& reader, int epoll) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = web_slot | static_cast<uint64_t>(reader.index);
    epoll_ctl(epoll, EPOLL_CTL_ADD, reader.web->fd(), &e);
  }

  // The web callers' loop run, and what each caller was sent handed on with
  // the moment the run ended (when the bytes had been read).
  template <typename Take>
  static void serve_web(Reader& reader, Take take) {
    reader.web->run();
    const auto now = Clock::now();
    for (const int i : reader.web->touched()) take(i, reader.web->take(i), now);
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
      if ((slot & web_slot) != 0) {
        serve_web(readers_[static_cast<size_t>(slot & ~web_slot)],
                  [&](int i, const std::string& data, Clock::time_point) { logon_bytes(i, data); });
        continue;
      }
      const int i = static_cast<int>(slot);
      if (events[k].events & EPOLLOUT) flush(i);
      if (events[k].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) read_from(i);
    }
  }

  // What caller i's way in has for it now, appended to in; false once the
  // board closed the connection. Telnet's and SSH's from their sockets (the
  // web's come through its library).
  bool receive(int i, std::string& in, char* buffer, size_t size) {
    Caller& c = callers_[static_cast<size_t>(i)];
    if (c.way == Way::ssh) return c.ssh->read(in, buffer, size);
    for (;;) {
      const ssize_t n = recv(c.fd, buffer, size, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      if (n <= 0) return false;
      in.append(buffer, static_cast<size_t>(n));
    }
  }

  // During the logon, on the main thread: the prompts answered, and what an
  // on-line caller is shown meanwhile (others' arrivals) passed over.
  void read_from(int i) {
    Caller& c = callers_[static_cast<size_t>(i)];
    static char buffer[65536];
    if (c.stage == Caller::Stage::gone) return;
    std::string data;
    const bool open = receive(i, data, buffer, sizeof buffer);
    logon_bytes(i, data);
    if (!open) {
      std::fprintf(stderr, "board_load: %s was cut off\n", name_of(i).c_str());
      gone(i);
    }
  }

  void logon_bytes(int i, std::string_view data) {
    Caller& c = callers_[static_cast<size_t>(i)];
    if (c.stage == Caller::Stage::gone) return;
    if (c.way == Way::web && data.empty() && !web_of(i).open(i) && c.stage != Caller::Stage::name) {
      std::fprintf(stderr, "board_load: %s was cut off\n", name_of(i).c_str());
      gone(i);
      return;
    }
    c.in.append(data);
    if (c.stage != Caller::Stage::on_line) logon_step(i);
    if (c.stage != Caller::Stage::on_line) return;
    const size_t last = c.in.rfind("\r\n");
    if (last != std::string::npos) c.in.erase(0, last + 2);
  }

  int readers() const {
    const int cores = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
    return std::min(o_.readers > 0 ? o_.readers : std::clamp(cores / 2, 1, 8), o_.callers);
  }
  int reader_of(int i) const { return i % static_cast<int>(readers_.size()); }
  // A telnet talker types from the thread of the caller after it; one whose
  // library's session belongs to one thread, from that thread.
  int typer_of(int t) const {
    return callers_[static_cast<size_t>(t)].way == Way::telnet ? reader_of((t + 1) % o_.callers)
                                                               : reader_of(t);
  }

  // The reader threads' shares, made before the logon: the web callers'
  // library is served from this thread until the traffic starts.
  bool make_readers() {
    const int count = readers();
    readers_ = std::vector<Reader>(static_cast<size_t>(count));
    for (int r = 0; r < count; ++r) {
      Reader& reader = readers_[static_cast<size_t>(r)];
      reader.index = r;
      reader.rng.seed(20261222 + static_cast<uint64_t>(r));
      reader.mailbox = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (uses(Way::web)) {
        reader.web = std::make_unique<load::WebCallers>(window_cols, window_rows, o_.web_tls);
        if (!reader.web->ok()) {
          std::fprintf(stderr, "board_load: cannot start libwebsockets' client\n");
          return false;
        }
      }
    }
    return true;
  }

  // The traffic on the reader threads; the main thread keeps the board's log
  // drained and says when it is over.
  void traffic(Clock::time_point start) {
    close(epoll_);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    watch(board_err_, board_log_slot);
    const int count = static_cast<int>(readers_.size());
    for (Reader& reader : readers_) {
      reader.tally.last_delivery = start;
      reader.epoll = epoll_create1(EPOLL_CLOEXEC);
      if (reader.web) watch_web(reader, reader.epoll);
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = mail_slot | static_cast<uint64_t>(reader.index);
      epoll_ctl(reader.epoll, EPOLL_CTL_ADD, reader.mailbox, &e);
    }
    for (int i = 0; i < o_.callers; ++i) {
      const Caller& c = callers_[static_cast<size_t>(i)];
      if (c.way == Way::web) continue;
      const int r = reader_of(i);
      const bool types = i < o_.talkers;
      const int t = types ? typer_of(i) : -1;
      epoll_event e{};
      e.data.u64 = static_cast<uint64_t>(i);
      if (c.way == Way::ssh) {
        // As poll() would: libssh may hold bytes it read, and it writes
        // within its calls.
        e.events = EPOLLIN | EPOLLRDHUP;
        epoll_ctl(readers_[static_cast<size_t>(r)].epoll, EPOLL_CTL_ADD, c.fd, &e);
        continue;
      }
      e.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (t == r ? EPOLLOUT : 0U);
      epoll_ctl(readers_[static_cast<size_t>(r)].epoll, EPOLL_CTL_ADD, c.fd, &e);
      if (types && t != r) {
        e.events = EPOLLOUT | EPOLLET;
        epoll_ctl(readers_[static_cast<size_t>(t)].epoll, EPOLL_CTL_ADD, c.fd, &e);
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
      pump_until([&] {
        kill_when_due(start);
        return done_typing_.load() == count || gone_.load() > 0;
      });
      // The lines still on their way, for as long as the slowest could take.
      const auto drain_until = Clock::now() + std::chrono::seconds(10);
      const long expected = o_.kill_after > 0 ? expected_kept() : expected_deliveries();
      const auto so_far = [&] {
        if (o_.kill_after == 0) return delivered();
        long sum = 0;
        for (const Reader& reader : readers_) sum += reader.kept.load(std::memory_order_relaxed);
        return sum;
      };
      while (so_far() < expected && Clock::now() < drain_until && Clock::now() < end_ &&
             gone_.load() == 0) {
        pump(100);
      }
    }
    stop_.store(true);
    for (std::thread& thread : threads) thread.join();
    for (Reader& reader : readers_) {
      close(reader.epoll);
      for (int w = 0; w < ways; ++w) {
        tally_.delivered[w] += reader.tally.delivered[w];
        tally_.lost[w] += reader.tally.lost[w];
        tally_.latency_us[w].insert(tally_.latency_us[w].end(), reader.tally.latency_us[w].begin(),
                                    reader.tally.latency_us[w].end());
      }
      tally_.across_us.insert(tally_.across_us.end(), reader.tally.across_us.begin(),
                              reader.tally.across_us.end());
      tally_.kept += reader.tally.kept;
      tally_.reordered += reader.tally.reordered;
      tally_.duplicated += reader.tally.duplicated;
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
      for (int w = 0; w < ways; ++w) {
        reader.tally.latency_us[w].reserve(static_cast<size_t>(o_.talkers) *
                                           static_cast<size_t>(o_.lines) *
                                           static_cast<size_t>(by_way_[w]) / readers_.size());
      }
      for (const int t : typing) type_more(t);
    } else {
      for (const int t : typing) due.push({after(start), t});
    }
    epoll_event events[256];
    const auto poll_for = std::chrono::microseconds(o_.poll_us);
    auto last_event = Clock::now() - poll_for;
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
      if (reader.web) {
        // The library's loop has work due (a timer, a write it queued).
        if (reader.web->timeout_ms() == 0) take_web(reader);
        const int next = reader.web->timeout_ms();
        if (next >= 0) timeout_ms = std::min(timeout_ms, next);
      }
      // Polled without a wait for a while after the last event: a sleeping
      // reader is woken inside the board's write, a cost on this machine's
      // loopback that a caller on a machine of its own never puts on it.
      int n = o_.poll_us > 0 ? epoll_wait(reader.epoll, events, 256, 0) : 0;
      if (n == 0 && (o_.poll_us == 0 || Clock::now() - last_event >= poll_for)) {
        n = epoll_wait(reader.epoll, events, 256, timeout_ms);
      }
      if (n > 0) last_event = Clock::now();
      for (int k = 0; k < n; ++k) {
        const uint64_t slot = events[k].data.u64;
        if ((slot & web_slot) != 0) {
          take_web(reader);
          continue;
        }
        if ((slot & mail_slot) != 0) {
          read_mail(reader);
          continue;
        }
        const int i = static_cast<int>(slot);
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

  // What the web callers of this thread were sent, read as traffic.
  void take_web(Reader& reader) {
    serve_web(reader, [&](int i, const std::string& data, Clock::time_point now) {
      lines_of(reader, i, data, now);
      if (!reader.web->open(i)) cut(i);
    });
  }

  void cut(int i) {
    Caller& c = callers_[static_cast<size_t>(i)];
    if (victim(i) && killed_.load()) {
      if (!c.cut.exchange(true)) ++cut_with_node_;
      return;
    }
    std::fprintf(stderr, "board_load: %s was cut off\n", name_of(i).c_str());
    if (!c.cut.exchange(true)) ++gone_;
  }

  // Every read's bytes at once, each line stamped with the moment the read returned.
  void read_traffic(Reader& reader, int i) {
    Caller& c = callers_[static_cast<size_t>(i)];
    if (c.cut.load(std::memory_order_relaxed)) return;
    std::string data;
    const bool open = receive(i, data, reader.buffer.data(), reader.buffer.size());
    lines_of(reader, i, data, Clock::now());
    if (!open) cut(i);
  }

  // The whole lines in what caller i was sent, a part line kept for later.
  void lines_of(Reader& reader, int i, std::string_view data, Clock::time_point now) {
    Caller& c = callers_[static_cast<size_t>(i)];
    const bool held = !c.in.empty();
    std::string joined;
    if (held) {
      c.in.append(data);
      joined.swap(c.in);
      data = joined;
    }
    size_t begin = 0;
    for (size_t end; (end = data.find("\r\n", begin)) != std::string_view::npos; begin = end + 2) {
      line(reader, i, shown_part(data.substr(begin, end - begin)), now);
    }
    c.in.assign(data.substr(begin));
  }

  // Closed loop: lines heard for talkers this thread types for.
  void read_mail(Reader& reader) {
    uint64_t count = 0;
    if (read(reader.mailbox, &count, sizeof count) != sizeof count) return;
    std::vector<int> heard;
    {
      const std::lock_guard<std::mutex> hold(reader.mail_lock);
      heard.swap(reader.mail);
    }
    for (const int t : heard) {
      --callers_[static_cast<size_t>(t)].in_flight;
      type_more(t);
    }
  }

  void post(int t) {
    Reader& to = readers_[static_cast<size_t>(typer_of(t))];
    {
      const std::lock_guard<std::mutex> hold(to.mail_lock);
      to.mail.push_back(t);
    }
    const uint64_t one = 1;
    if (write(to.mailbox, &one, sizeof one) != sizeof one) return;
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
    const auto way = static_cast<size_t>(callers_[static_cast<size_t>(i)].way);
    int& expected = heard_[static_cast<size_t>(i)].next[s];
    if (seq < expected) {
      // Late: a gap filled (reordered) or a line heard twice (duplicated).
      auto gap = reader.gaps.find({i, sender});
      if (gap != reader.gaps.end() && gap->second.erase(seq) == 1) {
        ++tally.reordered;
        --tally.lost[way];
      } else {
        ++tally.duplicated;
        return;
      }
    } else {
      if (seq > expected) {
        auto& gap = reader.gaps[{i, sender}];
        for (int missing = expected; missing < seq; ++missing) gap.insert(missing);
        tally.lost[way] += seq - expected;
      }
      expected = seq + 1;
    }
    ++tally.delivered[way];
    reader.delivered.store(tally.all_delivered(), std::memory_order_relaxed);
    tally.last_delivery = now;
    const auto sent_at = send_times_[s][static_cast<size_t>(seq)];
    const auto us = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - sent_at).count());
    tally.latency_us[way].push_back(us);
    if (node_of(i) != node_of(sender)) tally.across_us.push_back(us);
    if (o_.kill_after > 0 && !victim(i) && !victim(sender)) {
      reader.kept.store(++tally.kept, std::memory_order_relaxed);
    }
    if (o_.rate == 0 && (sender + 1) % o_.callers == i) {
      if (typer_of(sender) != reader.index) {
        post(sender);
        return;
      }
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

  // --kill-node: the deliveries owed between callers of the nodes kept.
  long expected_kept() const {
    long lines = 0, kept = 0;
    for (int i = 0; i < o_.callers; ++i) kept += victim(i) ? 0 : 1;
    for (int t = 0; t < o_.talkers; ++t) {
      if (!victim(t)) lines += callers_[static_cast<size_t>(t)].sent.load();
    }
    return lines * (kept - 1);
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
    if (c.way == Way::web) {
      if (c.out.empty()) return;
      web_of(i).send(i, c.out);
      c.out.clear();
      web_of(i).run();
      return;
    }
    if (c.way == Way::ssh) {
      if (c.ssh) c.ssh->write(c.out);
      return;
    }
    while (!c.out.empty() && c.fd >= 0) {
      const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      c.out.erase(0, static_cast<size_t>(n));
    }
  }

  // The q quantile of sorted latencies, in milliseconds.
  static double quantile(const std::vector<uint32_t>& l, double q) {
    if (l.empty()) return 0.0;
    const auto k = std::min(l.size() - 1, static_cast<size_t>(q * static_cast<double>(l.size())));
    return static_cast<double>(l[k]) / 1000.0;
  }
  static double longest(const std::vector<uint32_t>& l) {
    return l.empty() ? 0.0 : static_cast<double>(l.back()) / 1000.0;
  }

  // --kill-node: what became of the lines the killed node's callers typed,
  // among the callers of the nodes kept: lines none of them heard (gone with
  // the node) and lines some heard and others not (which must not be).
  struct KilledLines {
    long gone = 0, heard_by_some = 0;
  };
  KilledLines killed_lines() const {
    KilledLines k;
    for (int t = 0; t < o_.talkers; ++t) {
      if (!victim(t)) continue;
      int most = 0, least = INT_MAX;
      for (int r = 0; r < o_.callers; ++r) {
        if (victim(r)) continue;
        const int next = heard_[static_cast<size_t>(r)].next[static_cast<size_t>(t)];
        most = std::max(most, next);
        least = std::min(least, next);
      }
      if (least == INT_MAX) continue;
      k.gone += callers_[static_cast<size_t>(t)].sent - most;
      k.heard_by_some += most - least;
    }
    return k;
  }

  bool report(double seconds) {
    const bool killing = o_.kill_after > 0;
    const long expected = killing ? expected_kept() : expected_deliveries();
    long lost_by_way[ways] =
        {};  // with the lines typed that a caller never heard, after its last one
    for (int r = 0; r < o_.callers; ++r) {
      // A killed node's callers hear nothing after it; its own lines are
      // counted apart.
      if (victim(r)) continue;
      const auto way = static_cast<size_t>(callers_[static_cast<size_t>(r)].way);
      for (int t = 0; t < o_.talkers; ++t) {
        if (r != t && !victim(t)) {
          lost_by_way[way] += callers_[static_cast<size_t>(t)].sent -
                              heard_[static_cast<size_t>(r)].next[static_cast<size_t>(t)];
        }
      }
    }
    const KilledLines killed = killed_lines();
    int victims = 0;
    for (int i = 0; i < o_.callers; ++i) victims += victim(i) ? 1 : 0;
    long lost = 0;
    std::vector<uint32_t> l;
    for (int w = 0; w < ways; ++w) {
      lost_by_way[w] += tally_.lost[w];
      lost += lost_by_way[w];
      std::sort(tally_.latency_us[w].begin(), tally_.latency_us[w].end());
      l.insert(l.end(), tally_.latency_us[w].begin(), tally_.latency_us[w].end());
    }
    std::sort(l.begin(), l.end());
    long lines = 0;
    for (int t = 0; t < o_.talkers; ++t) lines += callers_[static_cast<size_t>(t)].sent;
    const long delivered = tally_.all_delivered();
    const double per_s = seconds > 0 ? static_cast<double>(delivered) / seconds : 0;
    const bool clean =
        (killing ? tally_.kept == expected && killed.heard_by_some == 0 && cut_with_node_ == victims
                 : delivered == expected) &&
        lost == 0 && tally_.duplicated == 0 && tally_.reordered == 0 && gone_ == 0;
    std::sort(tally_.across_us.begin(), tally_.across_us.end());
    const std::vector<uint32_t>& across = tally_.across_us;
    if (o_.json) {
      std::printf(
          "{\"callers\": %d, \"talkers\": %d, \"lines\": %ld, \"deliveries\": %ld, "
          "\"deliveries_per_s\": %.0f, \"p50_ms\": %.3f, \"p99_ms\": %.3f, \"max_ms\": %.3f, "
          "\"lost\": %ld, \"reordered\": %ld, \"duplicated\": %ld, \"cut_off\": %d, "
          "\"logon_s\": %.2f, \"server_rss_kb\": %ld, \"server_rss_empty_kb\": %ld, "
          "\"server_rss_idle_kb\": %ld, \"server_rss_settled_kb\": %ld, \"load_cpu_s\": %.2f, "
          "\"server_cpu_s\": %.2f, "
          "\"ways\": {",
          o_.callers, o_.talkers, lines, delivered, per_s, quantile(l, 0.5), quantile(l, 0.99),
          longest(l), lost, tally_.reordered, tally_.duplicated, gone_.load(), logon_s_,
          rss_end_kb_, rss_empty_kb_, rss_idle_kb_, rss_settled_kb_, load_cpu_s_, board_cpu_s_);
      const char* comma = "";
      for (int w = 0; w < ways; ++w) {
        if (by_way_[w] == 0) continue;
        const std::vector<uint32_t>& lw = tally_.latency_us[w];
        std::printf(
            "%s\"%s\": {\"callers\": %d, \"deliveries\": %ld, \"p50_ms\": %.3f, \"p99_ms\": "
            "%.3f, "
            "\"max_ms\": %.3f, \"lost\": %ld}",
            comma, load::way_name(static_cast<Way>(w)), by_way_[w], tally_.delivered[w],
            quantile(lw, 0.5), quantile(lw, 0.99), longest(lw), lost_by_way[w]);
        comma = ", ";
      }
      std::printf("}");
      if (o_.nodes > 1) {
        std::printf(
            ", \"nodes\": %d, \"broker_cpu_s\": %.2f, \"across_nodes\": {\"deliveries\": %zu, "
            "\"p50_ms\": %.3f, \"p99_ms\": %.3f, \"max_ms\": %.3f}",
            o_.nodes, broker_cpu_s_, across.size(), quantile(across, 0.5), quantile(across, 0.99),
            longest(across));
      }
      if (killing) {
        std::printf(
            ", \"killed_node\": {\"after_s\": %d, \"callers\": %d, \"cut_off\": %d, "
            "\"lines_gone_with_it\": %ld, \"lines_heard_by_some_only\": %ld, "
            "\"kept_deliveries\": %ld, \"kept_expected\": %ld}",
            o_.kill_after, victims, cut_with_node_.load(), killed.gone, killed.heard_by_some,
            tally_.kept, expected);
      }
      std::printf("}\n");
      return clean;
    }
    if (killing) {
      std::printf("  traffic: %ld lines typed, %ld deliveries in %.2f s\n", lines, delivered,
                  seconds);
    } else {
      std::printf("  traffic: %ld lines typed, %ld of %ld deliveries in %.2f s\n", lines, delivered,
                  expected, seconds);
    }
    std::printf("  throughput: %.0f deliveries/s\n", per_s);
    std::printf(
        "  latency (typed to shown, ms): p50 %.2f  p90 %.2f  p99 %.2f  p99.9 %.2f  max %.2f\n",
        quantile(l, 0.5), quantile(l, 0.9), quantile(l, 0.99), quantile(l, 0.999), longest(l));
    for (int w = 0; w < ways; ++w) {
      if (by_way_[w] == 0) continue;
      const std::vector<uint32_t>& lw = tally_.latency_us[w];
      std::printf(
          "    %-6s %5d callers: p50 %.2f  p99 %.2f  max %.2f ms, %ld delivered, %ld lost\n",
          load::way_name(static_cast<Way>(w)), by_way_[w], quantile(lw, 0.5), quantile(lw, 0.99),
          longest(lw), tally_.delivered[w], lost_by_way[w]);
    }
    if (o_.nodes > 1) {
      std::printf("    across nodes: p50 %.2f  p99 %.2f  max %.2f ms, %zu delivered\n",
                  quantile(across, 0.5), quantile(across, 0.99), longest(across), across.size());
    }
    std::printf("  lost: %ld, reordered: %ld, duplicated: %ld, cut off: %d\n", lost,
                tally_.reordered, tally_.duplicated, gone_.load());
    if (killing) {
      std::printf(
          "  killed node: %d of %d callers cut off with it; of its callers' lines %ld gone with "
          "it, %ld heard by some of the others only; %ld of %ld deliveries among the rest\n",
          cut_with_node_.load(), victims, killed.gone, killed.heard_by_some, tally_.kept, expected);
    }
    std::printf("  CPU during the traffic (s): board_load %.2f on %zu readers, board %.2f\n",
                load_cpu_s_, readers_.size(), board_cpu_s_);
    if (o_.nodes > 1)
      std::printf("  the broker's CPU during the traffic (s): %.2f\n", broker_cpu_s_);
    std::printf(
        "  board memory (VmRSS, KiB): %ld empty, %ld with every caller idle, %ld at the end, "
        "%ld settled\n",
        rss_empty_kb_, rss_idle_kb_, rss_end_kb_, rss_settled_kb_);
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
  int port_ = 0, ssh_port_ = 0, web_port_ = 0;
  std::string config_;
  int by_way_[ways] = {};  // callers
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
  load::Broker broker_;                      // the load's own, when none is given
  std::string broker_url_;
  std::vector<load::Node> nodes_;          // --nodes beside the first
  std::vector<std::string> web_tls_args_;  // --web-tls: the certificate every node serves
  std::atomic<bool> killed_{false};
  std::atomic<int> cut_with_node_{0};  // --kill-node: its callers cut off
  double killed_cpu_s_ = 0;            // the killed node's CPU, when it was killed
  double broker_cpu_s_ = -1;           // during the traffic
  double logon_s_ = 0;
  long rss_empty_kb_ = -1, rss_idle_kb_ = -1, rss_end_kb_ = -1, rss_settled_kb_ = -1;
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
