// board_load's callers over SSH and the web: libssh's client API (a pty of
// a given size, logged on blocking on a thread of the logon, then read and
// written without blocking) and libwebsockets' client (the page's
// subprotocol and window size message), whose sockets the load's own epoll
// watches. Each caller is used from one thread at a time.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct lws;
struct lws_context;
struct uv_loop_s;
struct ssh_session_struct;
struct ssh_channel_struct;

namespace load {

enum class Way : uint8_t { telnet, ssh, web };
const char* way_name(Way way);

// The loopback address caller i calls from: 127.0.0.2 and up, so that the
// board counts the load's callers as callers from many machines.
in_addr source_of(int i);
// A socket of caller i, bound to its source address and connecting to port
// on 127.0.0.1; -1 (and errno) when that fails.
int connect_from(int i, int port, bool blocking);

class SshCaller {
 public:
  SshCaller() = default;
  ~SshCaller();
  SshCaller(const SshCaller&) = delete;
  SshCaller& operator=(const SshCaller&) = delete;
  // Blocking: connected as caller i, logged on, a pty of width x height and
  // a shell opened, and what it was shown read up to the end of the
  // welcome. Then the session no longer blocks. An error says what failed.
  std::string open(int i, int port, const std::string& user, const std::string& password, int width,
                   int height);
  int fd() const { return fd_; }
  // What arrived, appended to in; false once the board closed the channel.
  bool read(std::string& in, char* buffer, size_t size);
  // What of out the channel takes now goes, and leaves out.
  void write(std::string& out);

 private:
  ssh_session_struct* session_ = nullptr;
  ssh_channel_struct* channel_ = nullptr;
  int fd_ = -1;
};

// The web callers of one thread, in one libwebsockets context on a libuv
// loop of their own, which the load's epoll watches through the loop's own
// descriptor (fd) and runs without waiting (run) when it is ready, after
// bytes were queued, and at its timers (timeout_ms).
class WebCallers {
 public:
  // tls: over wss://, taking the board's certificate unchecked (the load's own).
  WebCallers(int width, int height, bool tls = false);
  ~WebCallers();
  WebCallers(const WebCallers&) = delete;
  WebCallers& operator=(const WebCallers&) = delete;
  bool ok() const { return context_ != nullptr; }

  int fd() const;
  // The loop's due work done, nothing waited for.
  void run();
  // Until the loop's next timer: an epoll timeout.
  int timeout_ms() const;

  // Caller id connects from its source address; false when it cannot start.
  bool connect(int id, int port);
  // The callers who were sent bytes (or whose session ended) since the last
  // call, taken.
  std::vector<int> touched();
  // What caller id was sent, taken.
  std::string take(int id);
  // Whether caller id's session is open (false once it ended, or never
  // opened).
  bool open(int id) const;
  // Bytes typed by caller id, sent when the socket takes them.
  void send(int id, std::string_view bytes);

 private:
  struct Conn {
    lws* wsi = nullptr;
    bool established = false, closed = false, told_size = false;
    std::string in, out;
    std::string iface, host, origin;  // held while the library connects
  };
  static int on_event(lws* wsi, int reason, void* user, void* in, size_t len);
  int event(lws* wsi, int reason, void* in, size_t len);

  int width_, height_;
  bool tls_;
  std::unique_ptr<uv_loop_s> loop_;
  lws_context* context_ = nullptr;
  std::map<int, Conn> conns_;  // by caller
  std::vector<int> touched_;
};

}  // namespace load
