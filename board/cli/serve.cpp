// board serve: its flags, and the telnet server started on the board.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "board/accounts/accounts.h"
#include "board/accounts/password_worker.h"
#include "board/cli/commands.h"
#include "board/net/server.h"
#include "board/net/telnet.h"

namespace board {

namespace {

std::string serve_help() {
  const ServeLimits d;
  const auto n = [](auto v) { return std::to_string(v); };
  return "usage: board serve [options]\n"
         "Serves telnet callers: each logs on with an account and joins the teleconference.\n"
         "  --config DIR          the module's files (default: example)\n"
         "  --module PATH         the module (default: qovran.so beside the board)\n"
         "  --accounts FILE       the accounts database (default: DIR/accounts.db; see\n"
         "                        board user), where each logon looks its name up\n"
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

int fail(const char* command, const std::string& why) {
  std::fprintf(stderr, "board %s: %s\n", command, why.c_str());
  return 2;
}

// A whole number from lo to hi, or an error naming the flag.
std::optional<std::string> take_number(Args& args, const std::string& flag, long lo, long hi,
                                       long& value) {
  std::string error;
  const auto text = take_flag(args, flag, error);
  if (!error.empty()) return error;
  if (!text) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text->c_str(), &end, 10);
  if (text->empty() || *end != '\0' || errno != 0 || n < lo || n > hi) {
    return flag + " takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
           ": '" + *text + "'";
  }
  value = n;
  return std::nullopt;
}

std::optional<std::string> take_limits(Args& args, ServeLimits& limits) {
  long callers = static_cast<long>(limits.max_callers);
  long idle = limits.idle_timeout.count();
  long logon = limits.logon_timeout.count();
  long failures = limits.max_failures;
  long buffered = static_cast<long>(limits.max_buffered);
  long line = static_cast<long>(limits.max_line);
  constexpr long day = 24 * 60 * 60;
  if (auto e = take_number(args, "--max-callers", 1, 10000, callers)) return e;
  if (auto e = take_number(args, "--idle-timeout", 1, day, idle)) return e;
  if (auto e = take_number(args, "--logon-timeout", 1, day, logon)) return e;
  if (auto e = take_number(args, "--max-failures", 1, 100, failures)) return e;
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

}  // namespace

int serve_main(const Args& given) {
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
  if (const std::string& notice = std::get<AccountBook>(book).notice(); !notice.empty()) {
    std::fprintf(stderr, "board: %s\n", notice.c_str());
  }
  const int listener = listen_on(listen_at, error);
  if (listener < 0) return fail("serve", error);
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
  getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size);
  std::fprintf(stderr, "board: serving telnet on %s\n", address_text(bound).c_str());
  {
    TelnetService service(
        b, std::get<AccountBook>(book), limits,
        [](const std::string& event) { std::fprintf(stderr, "board: %s\n", event.c_str()); },
        [&checks](PasswordCheck check) { checks.submit(std::move(check)); });
    run_server(b, service, checks, listener, signals);
  }
  // Checks still queued are dropped; the thread ends before the module does.
  checks.stop();
  ::close(listener);
  ::close(signals);
  b.finish();
  std::fprintf(stderr, "board: stopped\n");
  return 0;
}

}  // namespace board
