// board serve: the server started on the board with its ways in (telnet, and
// SSH and the web when asked) and its status socket; its flags are in the
// command table (table.cpp).
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "board/accounts/book.h"
#include "board/accounts/store.h"
#include "board/accounts/throttle.h"
#include "board/cli/commands.h"
#include "board/cli/settings_file.h"
#include "board/core/board_texts.h"
#include "board/net/cluster.h"
#include "board/net/server.h"
#include "board/net/ssh.h"
#include "board/net/ssh_host_key.h"
#include "board/net/status.h"
#include "board/net/telnet.h"
#include "board/net/web.h"

namespace board {

namespace {

// The node's name: as given, else the machine's.
std::string node_name(const std::string& given) {
  if (!given.empty()) return given;
  char host[256] = "";
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "node";
  return host;
}

// Whether any account can log on from another machine: one with a password.
bool anyone_has_a_password(const std::string& accounts) {
  auto loaded = load_accounts(accounts);
  const auto* all = std::get_if<Accounts>(&loaded);
  return all == nullptr || std::any_of(all->all().begin(), all->all().end(),
                                       [](const Account& a) { return a.hash != locked_hash; });
}

}  // namespace

int serve_main(const ServeOptions& options) {
  const std::string& dir = options.common.config_dir;
  const auto fail = [&dir](const std::string& why) {
    report("serve", why, exit_failed);
    return report("serve", "board check --config " + dir + " names every problem", exit_failed);
  };
  const ServeLimits& limits = options.limits;
  const std::string& listen_at = options.listen;
  const Log log(options.log_format);
  if (options.accounts.empty()) {
    if (auto problem = folder_problem(dir, true)) return fail(*problem);
  }
  if (const Status room = reserve_descriptors(limits); !room) return fail(room.error().message());
  const std::string accounts = accounts_path(options.common, options.accounts);
  // One store, one connection, for the accounts, the throttle and the
  // sign-ups alike; an SQLite file is served by this board alone.
  auto store = AccountStore::open(accounts, AccountStore::Use::serve);
  if (!store) return fail(store.error().message());
  auto book = AccountBook::on(*store);
  if (!book) return fail(book.error().message());
  if (const std::string& notice = book->notice(); !notice.empty()) log.event(notice);
  if (!anyone_has_a_password(accounts)) {
    log.event(
        "no account has a password, so nobody can log on over the network (board user "
        "add NAME, or board user password NAME)");
  }
  auto texts = BoardTexts::load(dir);
  if (!texts) return fail(texts.error().message());
  texts->set_board_name(options.web.title);
  if (::access(settings_path(dir).c_str(), F_OK) == 0) {
    log.event("settings from " + settings_path(dir));
  }
  auto throttle = LogonThrottle::open(*store, options.throttle);
  if (!throttle) return fail(throttle.error().message());
  auto sign_ups = SignUpLimit::open(*store, options.sign_ups);
  if (!sign_ups) return fail(sign_ups.error().message());
  std::optional<HostKey> host_key;
  if (options.ssh) {
    auto opened = open_host_key(options.common.config_dir);
    if (!opened) return fail(opened.error().message());
    host_key = std::move(*opened);
    texts->set_fingerprint(host_key->fingerprint);
    // What callers compare with the fingerprint their client shows on the
    // first call.
    log.event("SSH host key " + host_key->path + (host_key->created ? " (made now)" : "") + ": " +
              host_key->fingerprint);
  }
  auto started = start_board(options.common);
  if (!started) return fail(started.error().message());
  Board& b = **started;
  b.set_recent_lines(options.history);
  {
    auto made = Server::start(
        b, *book, limits,
        [&log](std::string_view what, std::initializer_list<LogField> fields) {
          log.event(what, fields);
        },
        &*throttle, options.write_threads);
    if (auto* why = std::get_if<std::string>(&made)) {
      b.finish();
      return fail(*why);
    }
    Server& server = *std::get<std::unique_ptr<Server>>(made);
    server.service().set_texts(*texts);
    server.service().limit_sign_ups(&*sign_ups);
    server.trust_proxies(options.trust_proxy);
    // BOARD.MSG is read again with the module's options, off the loop; one
    // that no longer compiles leaves the texts in force.
    server.on_reload([&server, &dir, &log]() -> std::function<void()> {
      auto fresh = std::make_shared<Result<BoardTexts>>(BoardTexts::load(dir));
      return [&server, &log, fresh] {
        if (!*fresh) {
          log.event("reload of the texts failed, texts unchanged",
                    {{"error", fresh->error().message()}});
          return;
        }
        BoardTexts& read = fresh->value();
        read.set_fingerprint(server.service().texts().fingerprint());
        read.set_board_name(server.service().texts().board_name());
        server.service().set_texts(std::move(read));
        log.event("texts reloaded");
      };
    });
    const std::string status = options.status_socket.empty()
                                   ? status_socket_path(options.common.config_dir)
                                   : options.status_socket;
    if (const Status listening = listen_status(server, status); !listening) {
      b.finish();
      return fail(listening.error().message());
    }
    log.event("status at " + status);
    std::unique_ptr<Cluster> cluster;
    if (options.cluster) {
      auto broker = parse_broker_address(*options.cluster);
      if (!broker) {
        b.finish();
        return fail(broker.error().message());
      }
      auto joined = Cluster::start(server, {std::move(*broker), node_name(options.node)});
      if (!joined) {
        b.finish();
        return fail(joined.error().message());
      }
      cluster = std::move(*joined);
    }
    std::string bound;
    if (auto e = listen_telnet(server, listen_at, bound)) {
      b.finish();
      return fail(*e);
    }
    log.event("serving telnet on " + bound);
    if (host_key) {
      std::string ssh_bound;
      if (auto e = listen_ssh(server, *options.ssh, std::move(*host_key), ssh_bound)) {
        b.finish();
        return fail(*e);
      }
      log.event("serving SSH on " + ssh_bound);
    }
    if (!options.web.listen.empty()) {
      WebOptions web = options.web;
      web.root = default_web_root();
      if (const Status e = listen_web(server, web, bound); !e) {
        b.finish();
        return fail(e.error().message());
      }
      log.event("serving the web on " + bound);
    }
    b.on_fatal([&server](const Error&) { server.stop_after_fatal(); });
    server.run();
    b.on_fatal(nullptr);
  }
  if (b.stopped()) return exit_failed;  // the reason is logged, the finish routine ran
  b.finish();
  log.event("stopped");
  return exit_ok;
}

}  // namespace board
