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
#include "board/core/scope_guard.h"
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
  return !loaded || std::any_of(loaded->all().begin(), loaded->all().end(),
                                [](const Account& a) { return a.hash != locked_hash; });
}

// What serve reads and opens before the module starts, each of which can
// keep it from serving.
struct Prepared {
  std::shared_ptr<AccountStore> store;
  AccountBook book;
  BoardTexts texts;
  LogonThrottle throttle;
  SignUpLimit sign_ups;
  std::optional<HostKey> host_key;  // when SSH is served
};

Result<Prepared> prepare(const ServeOptions& options, const Log& log) {
  const std::string& dir = options.common.config_dir;
  if (options.accounts.empty()) {
    if (Status folder = check_folder(dir, true); !folder) return folder.error();
  }
  if (Status room = reserve_descriptors(options.limits); !room) return room.error();
  const std::string accounts = accounts_path(options.common, options.accounts);
  // One store, one connection, for the accounts, the throttle and the
  // sign-ups alike; an SQLite file is served by this board alone.
  auto store = AccountStore::open(accounts, AccountStore::Use::serve);
  if (!store) return store.error();
  auto book = AccountBook::on(*store);
  if (!book) return book.error();
  if (const std::string& notice = book->notice(); !notice.empty()) log.event(notice);
  if (!anyone_has_a_password(accounts)) {
    log.event(
        "no account has a password, so nobody can log on over the network (board user "
        "add NAME, or board user password NAME)");
  }
  auto texts = BoardTexts::load(dir);
  if (!texts) return texts.error();
  texts->set_board_name(options.web.title);
  if (::access(settings_path(dir).c_str(), F_OK) == 0) {
    log.event("settings from " + settings_path(dir));
  }
  auto throttle = LogonThrottle::open(*store, options.throttle);
  if (!throttle) return throttle.error();
  auto sign_ups = SignUpLimit::open(*store, options.sign_ups);
  if (!sign_ups) return sign_ups.error();
  std::optional<HostKey> host_key;
  if (options.ssh) {
    auto opened = open_host_key(dir);
    if (!opened) return opened.error();
    host_key = std::move(*opened);
    texts->set_fingerprint(host_key->fingerprint);
    // What callers compare with the fingerprint their client shows on the
    // first call.
    log.event("SSH host key " + host_key->path + (host_key->created ? " (made now)" : "") + ": " +
              host_key->fingerprint);
  }
  return Prepared{std::move(*store),    std::move(*book),     std::move(*texts),
                  std::move(*throttle), std::move(*sign_ups), std::move(host_key)};
}

// BOARD.MSG is read again with the module's options, off the loop; one that
// no longer compiles leaves the texts in force.
void reload_texts_on_hangup(Server& server, const std::string& dir, const Log& log) {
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
}

// The status socket, the cluster when asked, and the ways in, each told in
// the log; the cluster, which serves as long as the server.
Result<std::unique_ptr<Cluster>> open_ways(Server& server, const ServeOptions& options,
                                           std::optional<HostKey>& host_key, const Log& log) {
  const std::string status = options.status_socket.empty()
                                 ? status_socket_path(options.common.config_dir)
                                 : options.status_socket;
  if (Status listening = listen_status(server, status); !listening) return listening.error();
  log.event("status at " + status);
  std::unique_ptr<Cluster> cluster;
  if (options.cluster) {
    auto broker = parse_broker_address(*options.cluster);
    if (!broker) return broker.error();
    auto joined = Cluster::start(server, {std::move(*broker), node_name(options.node)});
    if (!joined) return joined.error();
    cluster = std::move(*joined);
  }
  Result<std::string> telnet = listen_telnet(server, options.listen);
  if (!telnet) return telnet.error();
  log.event("serving telnet on " + *telnet);
  if (host_key) {
    Result<std::string> ssh = listen_ssh(server, *options.ssh, std::move(*host_key));
    if (!ssh) return ssh.error();
    log.event("serving SSH on " + *ssh);
  }
  if (!options.web.listen.empty()) {
    WebOptions web = options.web;
    web.root = default_web_root();
    std::string bound;
    if (Status listening = listen_web(server, web, bound); !listening) return listening.error();
    log.event("serving the web on " + bound);
  }
  return cluster;
}

// The server on the started board, until it is told to stop; the board's
// finish routine runs on any failure to start serving.
Status serve_board(Board& b, Prepared& p, const ServeOptions& options, const Log& log) {
  ScopeGuard finish_on_failure([&b] { b.finish(); });
  auto made = Server::start(
      b, p.book, options.limits,
      [&log](std::string_view what, std::initializer_list<LogField> fields) {
        log.event(what, fields);
      },
      &p.throttle, options.write_threads);
  if (!made) return made.error();
  Server& server = **made;
  server.service().set_texts(p.texts);
  server.service().limit_sign_ups(&p.sign_ups);
  server.trust_proxies(options.trust_proxy);
  reload_texts_on_hangup(server, options.common.config_dir, log);
  auto cluster = open_ways(server, options, p.host_key, log);
  if (!cluster) return cluster.error();
  finish_on_failure.dismiss();
  b.on_fatal([&server](const Error&) { server.stop_after_fatal(); });
  server.run();
  b.on_fatal(nullptr);
  return {};
}

}  // namespace

int serve_main(const ServeOptions& options) {
  const std::string& dir = options.common.config_dir;
  const auto fail = [&dir](const Error& why) {
    report("serve", why.message(), exit_failed);
    return report("serve", "board check --config " + dir + " names every problem", exit_failed);
  };
  const Log log(options.log_format);
  auto prepared = prepare(options, log);
  if (!prepared) return fail(prepared.error());
  auto started = start_board(options.common);
  if (!started) return fail(started.error());
  Board& b = **started;
  b.set_recent_lines(options.history);
  if (Status served = serve_board(b, *prepared, options, log); !served) return fail(served.error());
  if (b.stopped()) return exit_failed;  // the reason is logged, the finish routine ran
  b.finish();
  log.event("stopped");
  return exit_ok;
}

}  // namespace board
