// board serve: telnet callers on one thread, non-blocking sockets around a
// poll loop, with password checks on a thread of their own; board user: the
// accounts they log on with.
//
// This file is part of the board's core, which the fuzz targets link without
// the board command's main.cpp: it reads its own flags and finds the module
// itself, by the same rules as the other subcommands.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "board/commands.h"
#include "board/password_worker.h"
#include "board/telnet.h"
#include "board/users.h"

namespace board {

namespace {

// Built at run time from a default-constructed ServeLimits, so the defaults it prints are the ones
// take_limits starts from. The "1 to 254" of --max-line is plain text, while the check uses
// max_typed_line; change the two together.
std::string serve_help() {
  const ServeLimits d;
  const auto n = [](auto v) { return std::to_string(v); };
  return "usage: board serve [options]\n"
         "Serves telnet callers: each logs on with an account and joins the teleconference.\n"
         "  --config DIR          the module's files (default: example)\n"
         "  --module PATH         the module (default: qovran.so beside the board)\n"
         "  --accounts FILE       the accounts (default: DIR/accounts; see board user),\n"
         "                        read again at a logon when the file has changed\n"
         "  --listen ADDR:PORT    where to listen (default: 127.0.0.1:2323; port 0: any free\n"
         "                        port, which is printed)\n"
         "limits:\n"
         "  --max-callers N       callers at once, logging on or on line; the next one is\n"
         "                        told the board is full (default: " +
         n(d.max_callers) +
         ")\n"
         "  --idle-timeout SECS   a caller who sends nothing for this long is logged off\n"
         "                        (default: " +
         n(d.idle_timeout.count()) +
         ")\n"
         "  --logon-timeout SECS  time to finish logging on (default: " +
         n(d.logon_timeout.count()) +
         ")\n"
         "  --max-failures N      failed logons before the line is cut (default: " +
         n(d.max_failures) +
         ")\n"
         "  --max-buffered BYTES  output waiting for a caller who does not read it; beyond\n"
         "                        it the caller is dropped (default: " +
         n(d.max_buffered) +
         ")\n"
         "  --max-line N          characters in a line typed on line, 1 to 254 (default: " +
         n(d.max_line) +
         ")\n"
         "Signals: SIGHUP reloads the module's options, SIGINT and SIGTERM shut down.\n";
}

constexpr const char* user_help =
    "usage: board user COMMAND [--accounts FILE] [--config DIR]\n"
    "  add NAME [--keys K1,K2] [--terminal T]   a new account; the password is read\n"
    "                                           from the terminal or standard input\n"
    "  password NAME                            a new password, read the same way\n"
    "  keys NAME K1,K2 | -                      the account's keys (- for none)\n"
    "  terminal NAME T                          T: ask (at each logon), cp437, utf8,\n"
    "                                           cp437-noansi, utf8-noansi\n"
    "  remove NAME\n"
    "  list\n"
    "The accounts file is DIR/accounts unless --accounts names another.\n";

// Returns 2 so that a caller can print and leave in one statement. Account failures, and a board
// that does not start, end with 1 instead.
int fail(const char* command, const std::string& why) {
  std::fprintf(stderr, "board %s: %s\n", command, why.c_str());
  return 2;
}

// A whole number from lo to hi, or an error naming the flag.
std::optional<std::string> take_number(Args& args, const std::string& flag, long lo, long hi,
                                       long& value) {
  // take_flag reports a bad flag through error and an absent one as an empty optional, so error is
  // looked at first. When the flag is absent, value keeps the default the caller put there.
  std::string error;
  const auto text = take_flag(args, flag, error);
  if (!error.empty()) return error;
  if (!text) return std::nullopt;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an older error would make a
  // good number look bad.
  errno = 0;
  const long n = std::strtol(text->c_str(), &end, 10);
  // end must have reached the terminator, which refuses "10x". Empty text is tested apart: strtol
  // leaves end at its start, which is also the terminator, and the 0 it returns could pass for a
  // number.
  if (text->empty() || *end != '\0' || errno != 0 || n < lo || n > hi) {
    return flag + " takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
           ": '" + *text + "'";
  }
  value = n;
  return std::nullopt;
}

// Works on copies as long, the type take_number fills, and writes them back after all six flags
// have passed. An error therefore leaves limits as it was.
std::optional<std::string> take_limits(Args& args, ServeLimits& limits) {
  long callers = static_cast<long>(limits.max_callers);
  long idle = limits.idle_timeout.count();
  long logon = limits.logon_timeout.count();
  long failures = limits.max_failures;
  long buffered = static_cast<long>(limits.max_buffered);
  long line = static_cast<long>(limits.max_line);
  // In seconds, 86400: the longest either timeout may be.
  constexpr long day = 24 * 60 * 60;
  if (auto e = take_number(args, "--max-callers", 1, 10000, callers)) return e;
  if (auto e = take_number(args, "--idle-timeout", 1, day, idle)) return e;
  if (auto e = take_number(args, "--logon-timeout", 1, day, logon)) return e;
  if (auto e = take_number(args, "--max-failures", 1, 100, failures)) return e;
  // 64L << 20 is 67108864, so the buffer may be set from 4 KiB to 64 MiB.
  if (auto e = take_number(args, "--max-buffered", 4096, 64L << 20, buffered)) return e;
  if (auto e = take_number(args, "--max-line", 1, static_cast<long>(max_typed_line), line)) {
    return e;
  }
  limits.max_callers = static_cast<size_t>(callers);
  limits.idle_timeout = std::chrono::seconds(idle);
  limits.logon_timeout = std::chrono::seconds(logon);
  limits.max_failures = static_cast<int>(failures);
  limits.max_buffered = static_cast<size_t>(buffered);
  limits.max_line = static_cast<size_t>(line);
  return std::nullopt;
}

// Used for callers and for the board's own listening address. An IPv6 address is put in brackets,
// as in [::1]:2323, so that its own colons are not mistaken for the one before the port. Anything
// but AF_INET is read as IPv6, and the host stays "?" if inet_ntop fails.
std::string address_text(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    port = ntohs(v4.sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
  inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
  port = ntohs(v6.sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// A listening socket on ADDR:PORT ([ADDR]:PORT for IPv6), numeric only.
int listen_on(const std::string& where, std::string& error) {
  // The last colon is the divider, since an IPv6 address has colons of its own: "[::1]:2323"
  // splits into "[::1]" and "2323". A missing host or port is refused here.
  const size_t colon = where.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == where.size()) {
    error = "--listen takes ADDR:PORT: '" + where + "'";
    return -1;
  }
  std::string host = where.substr(0, colon);
  const std::string port = where.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric only means that no name server is asked, so starting does not wait on one.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    error = "--listen " + where + ": " + gai_strerror(rc);
    return -1;
  }
  // Non-blocking because accept_callers accepts until the call fails; a blocking listener would
  // stop the whole loop once the queue was empty.
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  // SO_REUSEADDR lets a restarted board bind its port while connections of the earlier run are
  // still in TIME_WAIT. The chain stops at the first call that fails, and the socket is then
  // closed below.
  const bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                  bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, 128) == 0;
  freeaddrinfo(found);
  if (!ok) {
    error = "cannot listen on " + where + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// The loop between sockets and TelnetService. The service knows callers by number and holds their
// pending output; this class maps the numbers to sockets and moves the bytes. It calls the service
// from one thread, and password results come back to that thread through checks_, so the loop
// takes no lock of its own around the service.
class Server {
 public:
  // Nothing passed in is owned: serve_main closes listener and signals and must keep the board,
  // the service and the worker alive until run() returns. The callers' sockets in fds_ are this
  // class's to close.
  Server(Board& board, TelnetService& service, PasswordWorker& checks, int listener, int signals)
      : board_(board), service_(service), checks_(checks), listener_(listener), signals_(signals) {}

  // Serves until SIGINT or SIGTERM, then says goodbye and waits (boundedly)
  // for the goodbyes to go out.
  void run() {
    while (!stopping_) round(std::chrono::milliseconds(1000));
    // The goodbyes are output like any other, so rounds go on after shutdown() to send them. With
    // stopping_ set, those rounds accept nobody new.
    service_.shutdown(TelnetService::Clock::now());
    const auto deadline = TelnetService::Clock::now() + goodbye_time;
    while (!fds_.empty() && TelnetService::Clock::now() < deadline) {
      // The shorter wait keeps a quiet poll from overrunning the deadline by more than about a
      // tenth of a second.
      round(std::chrono::milliseconds(100));
    }
    // Callers who have not taken their goodbye by the deadline are cut off here.
    for (const auto& [id, fd] : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  // One pass: wait for events, take in signals, new callers, password results and input, let the
  // service act on the time, then send and close. Output that the earlier steps produce can so
  // leave in the same pass.
  void round(std::chrono::milliseconds wait) {
    std::vector<pollfd> polled;
    std::vector<int> ids;
    const auto now = TelnetService::Clock::now();
    // accept_again_ starts at the clock's epoch, so accepting is not held back until
    // accept_callers has run out of descriptors or memory.
    const bool accepting = !stopping_ && now >= accept_again_;
    polled.push_back({signals_, POLLIN, 0});
    // poll skips a negative descriptor and leaves its revents 0. The entry stays in place because
    // the slots are fixed: 0 signals, 1 listener, 2 password results, and callers from 3.
    polled.push_back({accepting ? listener_ : -1, POLLIN, 0});
    polled.push_back({checks_.ready_fd(), POLLIN, 0});
    for (const auto& [id, fd] : fds_) {
      // POLLOUT is asked for just while output waits. An idle socket is nearly always writable, so
      // asking regardless would make poll return at once and the loop spin.
      const short events = service_.pending(id).empty() ? POLLIN : POLLIN | POLLOUT;
      polled.push_back({fd, events, 0});
      ids.push_back(id);
    }
    // An interrupted poll goes on with the round: the revents are still the 0 they were set to, so
    // no descriptor is touched and the timers still run. Another error ends serving through
    // run()'s goodbye.
    if (poll(polled.data(), polled.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) {
      std::fprintf(stderr, "board: poll: %s\n", std::strerror(errno));
      stopping_ = true;
      return;
    }
    if (polled[0].revents & POLLIN) take_signals();
    if (polled[1].revents & POLLIN) accept_callers();
    if (polled[2].revents & POLLIN) {
      for (const PasswordResult& result : checks_.take()) {
        service_.checked(result, TelnetService::Clock::now());
      }
    }
    // ids was filled before accepting, so ids[i] still matches polled[i + 3], and callers accepted
    // in this round are first read in the next. read_from removes at most its own caller, so the
    // later ids are still in fds_.
    for (size_t i = 0; i < ids.size(); ++i) {
      // POLLHUP and POLLERR arrive without being asked for. Reading then gets the end of input or
      // the error, and read_from hangs up.
      if (polled[i + 3].revents & (POLLIN | POLLHUP | POLLERR)) read_from(ids[i]);
    }
    // Runs even when poll timed out with nothing to do, so the service learns of passing time at
    // least about once a second.
    service_.tick(TelnetService::Clock::now());
    // Tries each connection rather than those poll found writable, because input, results and the
    // tick may just have produced output. A full socket merely answers EAGAIN.
    for (const int id : service_.connections()) write_to(id);
    for (const int id : service_.connections()) {
      if (!service_.finished(id)) continue;
      ::close(fds_.at(id));
      // The entry goes together with the socket: the kernel may give the same descriptor number to
      // the next caller, and a stale entry would then reach the wrong one.
      fds_.erase(id);
      service_.forget(id);
    }
  }

  // Reads until the non-blocking descriptor is empty. Equal signals that arrive before a read
  // merge into one, so two quick SIGHUPs may reload once. signal_events admits three signals, so
  // whatever is not SIGHUP is SIGINT or SIGTERM.
  void take_signals() {
    signalfd_siginfo info{};
    while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGHUP) {
        if (auto error = board_.reload()) {
          std::fprintf(stderr, "board: reload failed, options unchanged: %s\n", error->c_str());
        } else {
          std::fprintf(stderr, "board: reloaded\n");
        }
      } else {
        stopping_ = true;
      }
    }
  }

  void accept_callers() {
    // A bounded batch per round, so that a flood of connections does not
    // keep the callers on line waiting.
    for (int n = 0; n < 64; ++n) {
      sockaddr_storage peer{};
      socklen_t size = sizeof peer;
      // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the
      // flags are given again.
      const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // The connection that could not be accepted stays queued and keeps the listener readable.
        // Without the pause poll would return at once, round after round, and print this line each
        // time.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::fprintf(stderr, "board: accept: %s; not accepting for a second\n",
                       std::strerror(errno));
          accept_again_ = TelnetService::Clock::now() + std::chrono::seconds(1);
        }
        // EAGAIN ends here too, when the queue is empty. If callers are still waiting after any
        // other error, poll reports the listener again.
        return;
      }
      const int on = 1;
      // Short pieces of output go out at once instead of waiting for earlier ones to be
      // acknowledged.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::string refusal;
      const auto id = service_.open(address_text(peer), TelnetService::Clock::now(), refusal);
      if (!id) {
        // One attempt and no retry: a refused caller has no number and is not in fds_, so nothing
        // could send the rest later.
        send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        continue;
      }
      fds_[*id] = fd;
    }
  }

  // Takes at most 4096 bytes a round. More input stays in the kernel and poll reports it again, so
  // one fast sender cannot keep the others waiting.
  void read_from(int id) {
    char buffer[4096];
    const ssize_t n = recv(fds_.at(id), buffer, sizeof buffer, 0);
    if (n > 0) {
      // The view points into this call's stack buffer and is good until receive returns.
      service_.receive(id, std::string_view(buffer, static_cast<size_t>(n)),
                       TelnetService::Clock::now());
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      // Zero bytes means the caller closed the connection. EAGAIN, EWOULDBLOCK and EINTR leave it
      // open for a later round.
      hang_up(id);
    }
  }

  // Sends until nothing is pending, the socket is full or the caller is gone. The count in the
  // loop's condition covers the last case, since hang_up removes the entry.
  void write_to(int id) {
    while (fds_.count(id) != 0) {
      // Asked for anew on each pass, because sent() has changed what is pending since the last
      // view.
      const std::string_view out = service_.pending(id);
      if (out.empty()) return;
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
      // would end the whole board.
      const ssize_t n = send(fds_.at(id), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        service_.sent(id, static_cast<size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // What is left stays with the service, and round asks for POLLOUT as long as it is there.
        return;
      } else if (n < 0 && errno != EINTR) {
        hang_up(id);
      }
    }
  }

  // For a connection that has failed or been closed from the other end; one the service itself
  // ends is closed in round, with forget().
  void hang_up(int id) {
    ::close(fds_.at(id));
    fds_.erase(id);
    service_.hang_up(id);
  }

  Board& board_;
  TelnetService& service_;
  PasswordWorker& checks_;
  int listener_;
  int signals_;
  std::map<int, int> fds_;  // connection number -> socket
  bool stopping_ = false;
  TelnetService::Clock::time_point accept_again_{};
};

// The signals the loop takes as events; blocked so that they wait for it.
int signal_events() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A signal left unblocked would take its default action and end the process instead of waiting
  // in the signalfd.
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

}  // namespace

// Sets up in order: flags, accounts, listener, signals, password worker, board. The exit status is
// 2 for bad flags and for the listener, signals or worker, 1 when the accounts or the board fail,
// and 0 after a normal stop.
int serve_main(const Args& given) {
  // A copy to consume: each take_ call removes what it recognizes, so whatever remains after them
  // is an unknown argument.
  Args args = given;
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(serve_help().c_str(), stdout);
      return 0;
    }
  }
  ServeLimits limits;
  std::string error;
  CommonOptions options;
  if (auto e = take_common_options(args, options)) return fail("serve", *e);
  const std::string& config_dir = options.config_dir;
  const auto accounts_file = take_flag(args, "--accounts", error);
  const std::string listen_at = take_flag(args, "--listen", error).value_or("127.0.0.1:2323");
  // One check serves both take_flag calls above, which share error.
  if (!error.empty()) return fail("serve", error);
  if (auto e = take_limits(args, limits)) return fail("serve", *e);
  if (!args.empty())
    return fail("serve", "unknown argument '" + args.front() + "'\n" + serve_help());

  const std::string accounts_path = accounts_file.value_or(default_accounts_path(config_dir));
  auto book = AccountBook::open(accounts_path);
  if (auto* why = std::get_if<std::string>(&book)) {
    std::fprintf(stderr,
                 "board serve: %s\n(the first account is made with: board user add NAME "
                 "--accounts %s)\n",
                 why->c_str(), accounts_path.c_str());
    return 1;
  }
  const int listener = listen_on(listen_at, error);
  if (listener < 0) return fail("serve", error);
  // Must come before the password worker starts: a new thread inherits the signal mask, and a
  // thread with SIGTERM unblocked could receive it and end the process.
  const int signals = signal_events();
  if (signals < 0) return fail("serve", std::string("signals: ") + std::strerror(errno));

  auto worker = PasswordWorker::start();
  if (auto* why = std::get_if<std::string>(&worker)) return fail("serve", *why);
  PasswordWorker& checks = *std::get<std::unique_ptr<PasswordWorker>>(worker);

  const std::unique_ptr<Board> started = start_board(options);
  if (!started) return 1;
  Board& b = *started;
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  // Asks the socket rather than repeating --listen, because with port 0 the kernel has picked the
  // port and this line is where the user learns it.
  getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size);
  std::fprintf(stderr, "board: serving telnet on %s\n", address_text(bound).c_str());
  {
    // The inner block ends the service before the worker and the board it refers to are stopped. A
    // password check leaves through submit and its result returns through ready_fd and take() in
    // Server's round.
    TelnetService service(
        b, std::get<AccountBook>(book), limits,
        [](const std::string& event) { std::fprintf(stderr, "board: %s\n", event.c_str()); },
        [&checks](PasswordCheck check) { checks.submit(std::move(check)); });
    Server(b, service, checks, listener, signals).run();
  }
  // Checks still queued are dropped; the thread ends before the module does.
  checks.stop();
  ::close(listener);
  ::close(signals);
  b.finish();
  std::fprintf(stderr, "board: stopped\n");
  return 0;
}

// --- board user ---

namespace {

// Global because a signal handler gets no argument through which to reach them.
termios saved_terminal;
bool terminal_saved = false;

// Ctrl-C at the password prompt gives the terminal its echo back.
void restore_terminal_and_exit(int) {
  if (terminal_saved) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
  // _exit may be called from a signal handler, where exit may not. 130 is the shell's usual status
  // for an end by SIGINT, 128 + 2; SIGTERM gives the same here.
  _exit(130);
}

// One line of standard input without its line end; false at end of input.
bool read_secret_line(std::string& line) {
  line.clear();
  char c = 0;
  while (true) {
    // One byte at a time, past stdio: nothing beyond the newline is consumed, so the second
    // password is still there for the next call, and no stdio buffer keeps a copy.
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // Input that ends without a newline still counts if it held anything: "abc" and then the end
    // gives "abc".
    if (n <= 0) return !line.empty();
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// The new password: from the terminal, not echoed and typed twice; or the
// first line of standard input when that is no terminal (for scripts).
std::optional<std::string> read_new_password(const std::string& name, std::string& password) {
  if (isatty(STDIN_FILENO) == 0) {
    if (!read_secret_line(password)) return "no password on standard input";
    return check_password(password);
  }
  if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0) {
    return std::string("cannot read the terminal: ") + std::strerror(errno);
  }
  // Set once saved_terminal is filled and before the handlers are installed, so a signal cannot
  // restore settings that were not read.
  terminal_saved = true;
  signal(SIGINT, restore_terminal_and_exit);
  signal(SIGTERM, restore_terminal_and_exit);
  termios quiet = saved_terminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ECHONL still shows the newline while ECHO is off, so the next prompt starts on its own line.
  quiet.c_lflag |= ECHONL;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::string again;
  std::fprintf(stderr, "Password for %s: ", name.c_str());
  const bool got = read_secret_line(password);
  std::fprintf(stderr, "Again: ");
  const bool got_again = got && read_secret_line(again);
  // Comes before the checks below, so each of their returns leaves the terminal echoing.
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
  terminal_saved = false;
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  const bool same = got_again && again == password;
  // Unlike memset, explicit_bzero is not optimized away when the string is not used again. The
  // first copy is wiped by hashed_new_password.
  explicit_bzero(again.data(), again.size());
  if (!got_again) return "no password given";
  if (!same) return "the two passwords differ";
  return check_password(password);
}

// Wipes the password on success and on failure alike; hash is to be used when no error is
// returned.
std::optional<std::string> hashed_new_password(const std::string& name, std::string& hash) {
  std::string password;
  auto error = read_new_password(name, password);
  if (!error) error = hash_password(password, hash);
  explicit_bzero(password.data(), password.size());
  return error;
}

// Changes one account; an error if there is none of that name.
std::optional<std::string> change_account(const std::string& path, const std::string& name,
                                          const std::function<void(Account&)>& change) {
  return update_accounts(path, [&](Accounts& accounts) -> std::optional<std::string> {
    Account* account = accounts.find(name);
    if (account == nullptr) return "no account '" + name + "' in " + path;
    change(*account);
    return std::nullopt;
  });
}

std::optional<std::string> terminal_setting(const std::string& text,
                                            std::optional<TerminalType>& terminal) {
  // An empty terminal stands for "ask", and terminal_from_name also answers empty for a name it
  // does not know. "ask" is therefore handled first, and a caller must heed the error rather than
  // the empty value.
  if (text == "ask") {
    terminal.reset();
    return std::nullopt;
  }
  terminal = terminal_from_name(text);
  if (!terminal) {
    return "unknown terminal '" + text + "' (ask, cp437, utf8, cp437-noansi, utf8-noansi)";
  }
  return std::nullopt;
}

int user_command(const std::string& command, Args& args, const std::string& path) {
  std::string error;
  // Taken for add alone. With another command the flag stays in args and is refused there:
  // "password NAME --keys K1" fails on '--keys'.
  const auto keys_flag = command == "add" ? take_flag(args, "--keys", error) : std::nullopt;
  const auto terminal_flag = command == "add" ? take_flag(args, "--terminal", error) : std::nullopt;
  if (!error.empty()) return fail("user", error);
  if (command == "list") {
    if (!args.empty()) return fail("user", "list takes no arguments");
    auto accounts = load_accounts(path);
    if (auto* why = std::get_if<std::string>(&accounts)) return fail("user", *why);
    for (const Account& a : std::get<Accounts>(accounts).all()) {
      // "ask" and "-" are the words the terminal and keys commands accept for the same settings.
      std::printf("%-20s %-14s %s\n", a.name.c_str(),
                  a.terminal ? terminal_name(*a.terminal).c_str() : "ask",
                  a.keys.empty() ? "-" : join_keys(a.keys).c_str());
    }
    return 0;
  }
  if (args.empty()) return fail("user", command + " needs a NAME\n" + user_help);
  const std::string name = args.front();
  args.erase(args.begin());

  std::optional<std::string> outcome;
  if (command == "add") {
    if (!args.empty()) return fail("user", "unknown argument '" + args.front() + "'");
    Account account;
    account.name = name;
    // Name, keys and terminal are checked before the password is asked for, so a typing mistake
    // shows at once. A name already in use is left to accounts.add.
    if (auto e = check_name(name)) return fail("user", *e);
    if (auto e = parse_keys(keys_flag.value_or(""), account.keys)) return fail("user", *e);
    if (auto e = terminal_setting(terminal_flag.value_or("ask"), account.terminal)) {
      return fail("user", *e);
    }
    if (auto e = hashed_new_password(name, account.hash)) return fail("user", *e);
    outcome = update_accounts(path, [&](Accounts& accounts) { return accounts.add(account); });
  } else if (command == "password") {
    if (!args.empty()) return fail("user", "unknown argument '" + args.front() + "'");
    std::string hash;
    // Read and hashed before update_accounts is entered, so the update does not wait for someone
    // typing.
    if (auto e = hashed_new_password(name, hash)) return fail("user", *e);
    outcome = change_account(path, name, [&](Account& a) { a.hash = hash; });
  } else if (command == "keys") {
    if (args.size() != 1) return fail("user", "keys takes NAME and one list K1,K2 (or -)");
    std::vector<std::string> keys;
    if (args.front() != "-") {
      if (auto e = parse_keys(args.front(), keys)) return fail("user", *e);
    }
    // The new list replaces the old one whole; "-" leaves keys empty and so takes all of them
    // away.
    outcome = change_account(path, name, [&](Account& a) { a.keys = keys; });
  } else if (command == "terminal") {
    if (args.size() != 1) return fail("user", "terminal takes NAME and one terminal");
    std::optional<TerminalType> terminal;
    if (auto e = terminal_setting(args.front(), terminal)) return fail("user", *e);
    outcome = change_account(path, name, [&](Account& a) { a.terminal = terminal; });
  } else if (command == "remove") {
    if (!args.empty()) return fail("user", "unknown argument '" + args.front() + "'");
    outcome = update_accounts(path, [&](Accounts& accounts) -> std::optional<std::string> {
      if (!accounts.remove(name)) return "no account '" + name + "' in " + path;
      return std::nullopt;
    });
  } else {
    return fail("user", "unknown command '" + command + "'\n" + user_help);
  }
  // The command line was sound but the accounts could not be changed as asked, hence 1 rather than
  // fail's 2.
  if (outcome) {
    std::fprintf(stderr, "board user: %s\n", outcome->c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int user_main(const Args& given) {
  Args args = given;
  if (args.empty() || args.front() == "--help" || args.front() == "-h") {
    // Help that was asked for goes to standard output with status 0; a missing command gets the
    // same text on standard error with status 2.
    std::fputs(user_help, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  // The command has to be the first argument, since it is taken before any flag is removed.
  const std::string command = args.front();
  args.erase(args.begin());
  std::string error;
  CommonOptions options;
  if (auto e = take_common_options(args, options)) return fail("user", *e);
  const auto accounts_file = take_flag(args, "--accounts", error);
  if (!error.empty()) return fail("user", error);
  return user_command(command, args,
                      accounts_file.value_or(default_accounts_path(options.config_dir)));
}

}  // namespace board
