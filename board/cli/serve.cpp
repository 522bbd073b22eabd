// board serve: the telnet server started on the board; its flags are in the
// command table (table.cpp).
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

int serve_main(const ServeOptions& options) {
  const auto fail = [](const std::string& why) { return report("serve", why, exit_failed); };
  const ServeLimits& limits = options.limits;
  const std::string& listen_at = options.listen;
  const std::string accounts = accounts_path(options.common, options.accounts);
  auto book = AccountBook::open(accounts);
  if (auto* why = std::get_if<std::string>(&book)) {
    return fail(*why + " (the first account is made with: board user add NAME --accounts " +
                accounts + ")");
  }
  if (const std::string& notice = std::get<AccountBook>(book).notice(); !notice.empty()) {
    std::fprintf(stderr, "board: %s\n", notice.c_str());
  }
  ThrottleSettings throttling = options.throttle;
  throttling.exempt = limits.exempt;
  auto throttle = LogonThrottle::open(accounts, throttling);
  if (!throttle) return fail(throttle.error().message());
  std::optional<HostKey> host_key;
  if (options.ssh) {
    auto opened = open_host_key(options.common.config_dir);
    if (!opened) return fail(opened.error().message());
    host_key = std::move(*opened);
    // What callers compare with the fingerprint their client shows on the
    // first call.
    std::fprintf(stderr, "board: SSH host key %s%s: %s\n", host_key->path.c_str(),
                 host_key->created ? " (made now)" : "", host_key->fingerprint.c_str());
  }
  auto started = start_board(options.common);
  if (!started) return fail(started.error().message());
  Board& b = **started;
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
      return fail(*why);
    }
    Server& server = *std::get<std::unique_ptr<Server>>(made);
    std::string bound;
    if (auto e = listen_telnet(server, listen_at, bound)) {
      b.finish();
      return fail(*e);
    }
    std::fprintf(stderr, "board: serving telnet on %s\n", bound.c_str());
    if (host_key) {
      std::string ssh_bound;
      if (auto e = listen_ssh(server, *options.ssh, std::move(*host_key), ssh_bound)) {
        b.finish();
        return fail(*e);
      }
      std::fprintf(stderr, "board: serving SSH on %s\n", ssh_bound.c_str());
    }
    if (!options.web.listen.empty()) {
      WebOptions web = options.web;
      web.root = default_web_root();
      if (auto e = listen_web(server, web, bound)) {
        b.finish();
        return fail(*e);
      }
      std::fprintf(stderr, "board: serving the web on %s\n", bound.c_str());
    }
    b.on_fatal([&server](const Error&) { server.stop_after_fatal(); });
    server.run();
    b.on_fatal(nullptr);
  }
  if (b.stopped()) return exit_failed;  // the reason is logged, the finish routine ran
  b.finish();
  std::fprintf(stderr, "board: stopped\n");
  return exit_ok;
}

}  // namespace board
