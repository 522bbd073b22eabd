// board serve: its flags, and the telnet and SSH servers started on the board.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "board/accounts/accounts.h"
#include "board/accounts/throttle.h"
#include "board/cli/commands.h"
#include "board/net/server.h"
#include "board/net/ssh.h"
#include "board/net/ssh_host_key.h"
#include "board/net/telnet.h"
#include "board/net/web.h"

namespace board {

namespace {

std::string serve_help() {
  const ServeLimits d;
  const ThrottleSettings t;
  const auto n = [](auto v) { return std::to_string(v); };
  return "usage: board serve [options]\n"
         "Serves telnet callers, SSH callers with --ssh and browsers with --web: each\n"
         "logs on with an account and joins the teleconference.\n"
         "  --config DIR          the module's files (default: example)\n"
         "  --module PATH         the module (default: qovran.so beside the board)\n"
         "  --accounts FILE       the accounts database (default: DIR/accounts.db; see\n"
         "                        board user), where each logon looks its name up\n"
         "  --listen ADDR:PORT    where to listen (default: 127.0.0.1:2323; port 0: any free\n"
         "                        port, which is printed)\n"
         "  --ssh ADDR:PORT       also serve SSH there (off unless given); the host key is\n"
         "                        DIR/ssh_host_ed25519_key, made on the first start, and\n"
         "                        its fingerprint is printed\n"
         "  --web ADDR:PORT       also serve browsers there: a page with a terminal, and its\n"
         "                        WebSocket (default: off; port 0: any free port)\n"
         "  --web-tls-cert FILE   with --web-tls-key: HTTPS and WSS only, with this\n"
         "                        certificate chain (PEM)\n"
         "  --web-tls-key FILE    and its private key (PEM, not readable by others)\n"
         "  --web-proxy ADDR[,ADDR...]  reverse proxies in front of --web, whose\n"
         "                        X-Forwarded-For names the caller (default: none)\n"
         "limits:\n"
         "  --max-callers N       callers on line at once; the next one is told the board\n"
         "                        is full (default: " +
         n(d.max_callers) +
         ")\n"
         "  --max-logging-on N    connections not yet on line (default: as --max-callers)\n"
         "  --max-per-address N   connections logging on from one address, loopback aside\n"
         "                        (default: " +
         n(d.max_per_address) +
         ")\n"
         "  --name-timeout SECS   time to type the first name (default: " +
         n(d.name_timeout.count()) +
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
         "  --logon-delay SECS    the wait for the next prompt after a failed logon, doubled\n"
         "                        after each further one up to " +
         n(t.max_delay.count()) + " s (default: " + n(t.first_delay.count()) +
         ")\n"
         "  --address-failures N  failed logons from one address within --address-window\n"
         "  --address-window SECS that get it refused for --address-refusal SECS\n"
         "  --address-refusal SECS (defaults: " +
         n(t.max_failures) + ", " + n(t.window.count()) + ", " + n(t.refusal.count()) +
         "; 127.0.0.1 and ::1 never)\n"
         "  --max-buffered BYTES  output waiting for a caller who does not read it; beyond\n"
         "                        it the caller is dropped (default: " +
         n(d.max_buffered) + "; beyond " + n(d.soft_buffered) + " for " + n(d.soft_time.count()) +
         " s, too)\n"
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
  long logging_on = -1;  // as many as may be on line, unless given
  long per_address = static_cast<long>(limits.max_per_address);
  long name_time = limits.name_timeout.count();
  long idle = limits.idle_timeout.count();
  long logon = limits.logon_timeout.count();
  long failures = limits.max_failures;
  long buffered = static_cast<long>(limits.max_buffered);
  long line = static_cast<long>(limits.max_line);
  constexpr long day = 24 * 60 * 60;
  if (auto e = take_number(args, "--max-callers", 1, 10000, callers)) return e;
  if (auto e = take_number(args, "--max-logging-on", 1, 10000, logging_on)) return e;
  if (auto e = take_number(args, "--max-per-address", 1, 10000, per_address)) return e;
  if (auto e = take_number(args, "--name-timeout", 1, day, name_time)) return e;
  if (auto e = take_number(args, "--idle-timeout", 1, day, idle)) return e;
  if (auto e = take_number(args, "--logon-timeout", 1, day, logon)) return e;
  if (auto e = take_number(args, "--max-failures", 1, 100, failures)) return e;
  if (auto e = take_number(args, "--max-buffered", 4096, 64L << 20, buffered)) return e;
  if (auto e = take_number(args, "--max-line", 1, static_cast<long>(max_typed_line), line)) {
    return e;
  }
  limits.max_callers = static_cast<size_t>(callers);
  limits.max_logging_on = static_cast<size_t>(logging_on < 0 ? callers : logging_on);
  limits.max_per_address = static_cast<size_t>(per_address);
  limits.name_timeout = std::chrono::seconds(name_time);
  limits.idle_timeout = std::chrono::seconds(idle);
  limits.logon_timeout = std::chrono::seconds(logon);
  limits.max_failures = static_cast<int>(failures);
  limits.max_buffered = static_cast<size_t>(buffered);
  limits.max_line = static_cast<size_t>(line);
  return std::nullopt;
}

std::optional<std::string> take_throttle(Args& args, ThrottleSettings& settings) {
  long delay = settings.first_delay.count();
  long failures = settings.max_failures;
  long window = settings.window.count();
  long refusal = settings.refusal.count();
  constexpr long day = 24 * 60 * 60;
  if (auto e = take_number(args, "--logon-delay", 0, 60, delay)) return e;
  if (auto e = take_number(args, "--address-failures", 1, 1000, failures)) return e;
  if (auto e = take_number(args, "--address-window", 1, day, window)) return e;
  if (auto e = take_number(args, "--address-refusal", 1, 30 * day, refusal)) return e;
  settings.first_delay = std::chrono::seconds(delay);
  settings.max_failures = static_cast<int>(failures);
  settings.window = std::chrono::seconds(window);
  settings.refusal = std::chrono::seconds(refusal);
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
  const std::optional<std::string> ssh_at = take_flag(args, "--ssh", error);
  WebOptions web;
  web.listen = take_flag(args, "--web", error).value_or("");
  web.tls_cert = take_flag(args, "--web-tls-cert", error).value_or("");
  web.tls_key = take_flag(args, "--web-tls-key", error).value_or("");
  web.root = default_web_root();
  const std::string proxies = take_flag(args, "--web-proxy", error).value_or("");
  for (size_t at = 0; at < proxies.size();) {
    const size_t comma = std::min(proxies.find(',', at), proxies.size());
    web.proxies.push_back(proxies.substr(at, comma - at));
    at = comma + 1;
  }
  if (!error.empty()) return fail("serve", error);
  if (auto e = take_limits(args, limits)) return fail("serve", *e);
  ThrottleSettings throttling;
  if (auto e = take_throttle(args, throttling)) return fail("serve", *e);
  if (!args.empty())
    return fail("serve", "unknown argument '" + args.front() + "'\n" + serve_help());
  if (web.listen.empty() &&
      (!web.tls_cert.empty() || !web.tls_key.empty() || !web.proxies.empty())) {
    return fail("serve",
                "--web-tls-cert, --web-tls-key and --web-proxy serve --web: give --web "
                "ADDR:PORT");
  }
  sockaddr_storage web_address{};
  if (!web.listen.empty()) {
    if (auto e = parse_listen_address("--web", web.listen, web_address)) return fail("serve", *e);
  }
  for (const std::string& proxy : web.proxies) {
    if (!web_forwarded_peer(proxy)) {
      return fail("serve", "--web-proxy takes numeric addresses: '" + proxy + "'");
    }
  }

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
  throttling.exempt = limits.exempt;
  auto throttle = LogonThrottle::open(accounts_path, throttling);
  if (!throttle) {
    std::fprintf(stderr, "board serve: %s\n", throttle.error().message().c_str());
    return 1;
  }
  sockaddr_storage listen_address{};
  if (auto e = parse_listen_address("--listen", listen_at, listen_address))
    return fail("serve", *e);
  std::optional<HostKey> host_key;
  if (ssh_at) {
    if (auto e = parse_listen_address("--ssh", *ssh_at, listen_address)) return fail("serve", *e);
    auto opened = open_host_key(config_dir);
    if (!opened) {
      std::fprintf(stderr, "board serve: %s\n", opened.error().message().c_str());
      return 1;
    }
    host_key = std::move(*opened);
    // What callers compare with the fingerprint their client shows on the
    // first call.
    std::fprintf(stderr, "board: SSH host key %s%s: %s\n", host_key->path.c_str(),
                 host_key->created ? " (made now)" : "", host_key->fingerprint.c_str());
  }
  const std::unique_ptr<Board> started = start_board(options);
  if (!started) return 1;
  Board& b = *started;
  const Log log;
  {
    auto made = Server::start(
        b, std::get<AccountBook>(book), limits,
        [&log](std::string_view what, std::initializer_list<LogField> fields) {
          log.event(what, fields);
        },
        &*throttle);
    if (auto* why = std::get_if<std::string>(&made)) {
      b.finish();
      return fail("serve", *why);
    }
    Server& server = *std::get<std::unique_ptr<Server>>(made);
    std::string bound;
    if (auto e = listen_telnet(server, listen_at, bound)) {
      b.finish();
      return fail("serve", *e);
    }
    std::fprintf(stderr, "board: serving telnet on %s\n", bound.c_str());
    if (host_key) {
      std::string ssh_bound;
      if (auto e = listen_ssh(server, *ssh_at, std::move(*host_key), ssh_bound)) {
        b.finish();
        return fail("serve", *e);
      }
      std::fprintf(stderr, "board: serving SSH on %s\n", ssh_bound.c_str());
    }
    if (!web.listen.empty()) {
      if (auto e = listen_web(server, web, bound)) {
        b.finish();
        return fail("serve", *e);
      }
      std::fprintf(stderr, "board: serving the web on %s\n", bound.c_str());
    }
    b.on_fatal([&server](const Error&) { server.stop_after_fatal(); });
    server.run();
    b.on_fatal(nullptr);
  }
  if (b.stopped()) return 1;  // the reason is logged, the finish routine ran
  b.finish();
  std::fprintf(stderr, "board: stopped\n");
  return 0;
}

}  // namespace board
