// The board's way in from a web browser: one page (a terminal from xterm.js)
// and a WebSocket endpoint, served by libwebsockets on the board's own libuv
// loop. On the socket, binary frames carry terminal bytes both ways and one
// small JSON text message, {"cols":C,"rows":R}, tells the window's size; any
// other message ends the session. The page's bytes are its own; the board
// sends UTF-8 with ANSI color.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "board/net/server.h"
#include "board/net/session.h"

struct lws;
struct lws_context;
struct lws_vhost;
struct uv_loop_s;

namespace board {

// Whoever serves the web's callers: told of each session as it opens, of what
// it sends and of its end, from the loop (and from stop()).
class WebCallers {
 public:
  virtual ~WebCallers() = default;
  // A browser at peer (ADDR:PORT) opened session id: true to serve it; false,
  // and refusal holds what to show before the session is closed.
  virtual bool web_open(int id, const std::string& peer, std::string& refusal) = 0;
  // Bytes typed (UTF-8, as the terminal sends them).
  virtual void web_receive(int id, std::string_view bytes) = 0;
  // The terminal's window is now cols by rows.
  virtual void web_resize(int id, uint16_t cols, uint16_t rows) = 0;
  // The browser left, or the connection failed.
  virtual void web_hang_up(int id) = 0;
  // The page took a frame and more of its queue waits (or its close): to be
  // flushed again.
  virtual void web_writable(int id) = 0;
  // The close the board asked for (flush, ending or dropped) is done.
  virtual void web_closed(int id) = 0;
  // For the operator: a session refused or closed for breaking the rules.
  virtual void web_report(const std::string& event) = 0;
  // A connection from peer (not a proxy's) arrived: true when it may hold a
  // place in the callers' logging-on budget, which it keeps until
  // web_unhold (or until it becomes a session, when web_open counts it).
  virtual bool web_hold(const std::string&) { return true; }
  virtual void web_unhold(const std::string&) {}
};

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

// Whether a WebSocket upgrade's Origin header names the page's own site: the
// same host and port as the Host header, scheme http or https, default ports
// alike. A missing or "null" origin does not.
bool web_origin_allowed(std::string_view origin, std::string_view host);

// The last line a page was shown, without its escape sequences: why the board
// closed the session, in its own words ("Idle too long. Goodbye."), at most
// the 123 bytes a close frame holds, cut between characters.
std::string web_close_reason(std::string_view shown);

// The caller a proxy forwards, from the X-Forwarded-For it sent: the last
// address in it (the one the proxy itself saw), as ADDR:0 or [ADDR]:0; none
// when that is not a numeric address.
std::optional<std::string> web_forwarded_peer(std::string_view forwarded_for);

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
  // Listening and serving on loop, or why not. The loop must run for the
  // server to do anything.
  static std::variant<std::unique_ptr<WebServer>, std::string> start(uv_loop_s* loop,
                                                                     const WebOptions& options,
                                                                     WebCallers& callers);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Where it listens: ADDR:PORT with the port the system gave.
  const std::string& address() const { return address_; }
  bool tls() const { return tls_; }

  // Takes what waits in out as the browser can take it, in frames of the
  // queue's own pieces (what the socket has not taken yet stays with the
  // library, at most one frame). ending: close once out is empty, telling the
  // page the last line shown as the reason; dropped: close at once. out must
  // stay until web_hang_up or web_closed.
  void flush(int id, OutputQueue& out, bool ending, bool dropped);
  // The session waits for the library to say the socket takes more (or is
  // closing): web_writable follows when it does.
  bool blocked(int id) const;
  // Sessions opened from now on are refused, told the board is shutting down.
  void refuse_new() { refusing_ = true; }

  // Stops listening and closes every session at once (web_hang_up for each).
  // The library then closes its handles on the loop's next turns; once they
  // are closed (uv_run returns when nothing else is left), finish() frees the
  // rest.
  void stop();
  void finish();
  bool stopped() const { return context_ == nullptr; }

 private:
  struct Conn;  // one browser's connection
  struct Slot;  // its allocation in the library
  WebServer(WebCallers& callers);
  static int on_event(lws* wsi, int reason, void* user, void* in, size_t len);
  int event(lws* wsi, int reason, void* user, void* in, size_t len);
  bool upgrade_allowed(lws* wsi, Slot& slot);
  void opened(lws* wsi, Slot& slot);
  // in: the library's receive buffer, which it leaves as it was: wiped once
  // taken, since what a caller types may be a password.
  int received(Conn& s, void* in, size_t len);
  int writable(Conn& s);
  // A file of the page asked for, and its body as the socket takes it.
  int http_request(lws* wsi, Slot* slot, const char* path);
  int http_writable(lws* wsi, Slot* slot);
  void close_now(Conn& s, uint16_t status, std::string_view reason);
  int refuse(Conn& s, uint16_t status, std::string_view reason);
  // Its place in the budget is given back, if it holds one.
  void unhold(lws* wsi);
  Conn* find(int id);
  const Conn* find(int id) const;

  WebCallers& callers_;
  lws_context* context_ = nullptr;
  lws_vhost* vhost_ = nullptr;
  bool stopping_ = false;
  bool refusing_ = false;
  std::string address_;
  bool tls_ = false;
  struct Sessions;
  std::unique_ptr<Sessions> sessions_;
};

// Browsers on options.listen, served on the server's loop until it shuts
// down: each session a caller of the server's service, typing into the same
// logon and line editor as every other way in. bound is where it listens
// (port 0 takes a free one); an error says why it does not.
std::optional<std::string> listen_web(Server& server, const WebOptions& options,
                                      std::string& bound);

}  // namespace board
