// The board's way in from a web browser: one page (a terminal from xterm.js)
// and a WebSocket endpoint, served by libwebsockets on the board's own libuv
// loop. On the socket, binary frames carry terminal bytes both ways and one
// small JSON text message, {"cols":C,"rows":R}, tells the window's size; any
// other message ends the session. The page's bytes are its own; the board
// sends UTF-8 with ANSI color.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/core/error.h"
#include "board/net/server.h"
#include "board/net/service.h"

struct lws;
struct lws_context;
struct lws_vhost;
struct uv_loop_s;

namespace board {

class Writers;

struct WebOptions {
  std::string listen;    // ADDR:PORT, [ADDR]:PORT for IPv6; port 0 picks a free one
  std::string root;      // the folder the page is served from
  std::string tls_cert;  // with tls_key: HTTPS and WSS only
  std::string tls_key;
  // Reverse proxies in front (--web-proxy): a session from one of these
  // addresses is the caller its X-Forwarded-For names last, so that limits
  // and the logon throttle count each caller and not the proxy.
  std::vector<std::string> proxies;
  std::string title;  // the page's title: the board's name ("QOVRAN board" when empty)
};

// The largest message a browser may send: a paste of a few lines. Larger
// ones end the session (close code 1009).
inline constexpr size_t web_max_message = 4096;
// The path of the WebSocket endpoint, beside the page.
inline constexpr std::string_view web_session_path = "/session";

// The last line a page was shown, without its escape sequences: why the board
// closed the session, in its own words ("Idle too long. Goodbye."), at most
// the 123 bytes a close frame holds, cut between characters.
std::string web_close_reason(std::string_view shown);

// The window size message, or none when it is anything else: exactly the two
// keys, each a whole number from 1 to 1000.
struct WindowSize {
  uint16_t cols = 0;
  uint16_t rows = 0;
};
std::optional<WindowSize> parse_window_size(std::string_view json);

// The folder the page is served from by default: web/ beside the board (a
// build folder), else share/qovran/web beside its bin/ (an installed board).
std::string default_web_root();

class WebServer {
 public:
  // Where the operator is told of a session refused or closed for breaking
  // the rules.
  using Report = std::function<void(const std::string& event)>;
  // Listening and serving on loop, or why not. The loop must run for the
  // server to do anything. Each session is a caller of service from its
  // upgrade to its close, as a telnet connection is; plain requests for the
  // page's files hold a place in its logging-on budget while they are
  // served. With writers, a session without TLS has its frames written to
  // its socket on the writers' threads (see WebLink::flush in web.cpp).
  static Result<std::unique_ptr<WebServer>> start(uv_loop_s* loop, const WebOptions& options,
                                                  Service& service, Report report,
                                                  Writers* writers = nullptr);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Where it listens: ADDR:PORT with the port the system gave.
  const std::string& address() const { return address_; }
  bool tls() const { return tls_; }

  // Sessions opened from now on are refused, told the board is shutting down.
  void refuse_new() { refusing_ = true; }
  // The sessions open now.
  size_t sessions() const { return sessions_; }
  // Called whenever a session's close leaves none open.
  void on_none_left(std::function<void()> call) { none_left_ = std::move(call); }

  // Stops listening and closes every session at once (each caller hung up).
  // The library then closes its handles on the loop's next turns; once they
  // are closed (uv_run returns when nothing else is left), finish() frees the
  // rest.
  void stop();
  void finish();
  bool stopped() const { return context_ == nullptr; }

 private:
  class WebLink;  // one browser's session, a caller of the service
  struct Slot;    // a connection's allocation in the library
  struct Shared;  // what every connection's callbacks use
  WebServer(Service& service, Report report);
  static int on_event(lws* wsi, int reason, void* user, void* in, size_t len);
  int event(lws* wsi, int reason, Slot* slot, void* in, size_t len);
  bool upgrade_allowed(lws* wsi, Slot& slot);
  void opened(lws* wsi, Slot& slot);
  void closed(Slot& slot);
  // in: the library's receive buffer, which it leaves as it was: wiped once
  // taken, since what a caller types may be a password.
  int received(WebLink& s, void* in, size_t len);
  int writable(WebLink& s);
  // The frame of s made on the writers' threads is done: what the socket
  // left goes to the library.
  void sent(WebLink& s);
  // A file of the page asked for, and its body as the socket takes it.
  int http_request(lws* wsi, Slot* slot, const char* path);
  int http_writable(lws* wsi, Slot* slot);
  void close_now(WebLink& s, uint16_t status, std::string_view reason);
  int refuse(WebLink& s, uint16_t status, std::string_view reason);
  // Its place in the budget is given back, if it holds one.
  void unhold(lws* wsi);

  Service& service_;
  Report report_;
  Writers* writers_ = nullptr;
  lws_context* context_ = nullptr;
  lws_vhost* vhost_ = nullptr;
  bool stopping_ = false;
  bool refusing_ = false;
  std::string address_;
  bool tls_ = false;
  size_t sessions_ = 0;
  std::function<void()> none_left_;
  std::unique_ptr<Shared> shared_;
};

// Browsers on options.listen, served on the server's loop until it shuts
// down: each session a caller of the server's service, typing into the same
// logon and line editor as every other way in. bound is where it listens
// (port 0 takes a free one); an error says why it does not.
Status listen_web(Server& server, const WebOptions& options, std::string& bound);

}  // namespace board
