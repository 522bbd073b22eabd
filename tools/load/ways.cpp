/*
 * Opens client connections to a board on loopback, each from its caller's own source address, and
 * carries bytes both ways. SshCaller blocks while it logs on and then reads and writes without
 * waiting. WebCallers keeps many WebSocket sessions on one libuv loop: send only queues bytes, and
 * run turns the loop, whose callbacks reach event, which writes the queue and stores what arrived.
 * touched then tells which callers changed, and take empties what one of them received.
 */
#include "ways.h"

#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <libwebsockets.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <cerrno>
#include <cstring>

namespace load {

const char* way_name(Way way) {
  switch (way) {
    case Way::telnet: return "telnet";
    case Way::ssh: return "ssh";
    case Way::web: return "web";
  }
  return "?";
}

in_addr source_of(int i) {
  // 127.0.0.2 to 127.0.0.251, then the same in 127.0.1.x and on: never
  // 127.0.0.1, the board's own machine.
  const auto n = static_cast<uint32_t>(i);
  in_addr a{};
  a.s_addr = htonl((127U << 24) | ((n / 250) % 256 << 8) | (2 + n % 250));
  return a;
}

int connect_from(int i, int port, bool blocking) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr = source_of(i);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Source port 0 leaves the port to the kernel. EINPROGRESS is no failure: a non-blocking socket
  // is returned while it still connects.
  if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)) {
    // close may change errno, which the caller reads to say what failed.
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// --- SSH ---

SshCaller::~SshCaller() {
  if (channel_ != nullptr) ssh_channel_free(channel_);
  if (session_ != nullptr) {
    ssh_disconnect(session_);
    ssh_free(session_);
  }
}

std::string SshCaller::open(int i, int port, const std::string& user, const std::string& password,
                            int width, int height) {
  session_ = ssh_new();
  if (session_ == nullptr) return "ssh_new failed";
  socket_t fd = connect_from(i, port, true);
  if (fd < 0) return std::string("cannot connect: ") + std::strerror(errno);
  fd_ = fd;
  const long timeout = 60;
  ssh_options_set(session_, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(session_, SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
  // libssh takes this connected socket instead of opening its own, which keeps the caller's source
  // address.
  ssh_options_set(session_, SSH_OPTIONS_FD, &fd);
  // The board was started a moment ago with a key of its own: nothing to
  // check it against.
  if (ssh_connect(session_) != SSH_OK) return std::string("ssh: ") + ssh_get_error(session_);
  if (ssh_userauth_password(session_, nullptr, password.c_str()) != SSH_AUTH_SUCCESS) {
    return std::string("ssh logon: ") + ssh_get_error(session_);
  }
  channel_ = ssh_channel_new(session_);
  if (channel_ == nullptr || ssh_channel_open_session(channel_) != SSH_OK ||
      ssh_channel_request_pty_size(channel_, "xterm-256color", width, height) != SSH_OK ||
      ssh_channel_request_shell(channel_) != SSH_OK) {
    return std::string("ssh shell: ") + ssh_get_error(session_);
  }
  // The welcome ends with an empty line; what follows is the teleconference.
  std::string shown;
  const std::string welcome = "Welcome, " + user + ".";
  char buffer[4096];
  for (;;) {
    // Sought in the whole text, since either mark may be split between two reads, and the empty
    // line counts only after the welcome.
    const size_t at = shown.find(welcome);
    if (at != std::string::npos && shown.find("\r\n\r\n", at) != std::string::npos) break;
    const int n = ssh_channel_read_timeout(channel_, buffer, sizeof buffer, 0, 60000);
    if (n <= 0) return "no welcome over ssh: " + shown;
    shown.append(buffer, static_cast<size_t>(n));
  }
  ssh_set_blocking(session_, 0);
  return {};
}

bool SshCaller::read(std::string& in, char* buffer, size_t size) {
  // Reads until nothing is left, because bytes libssh has already taken off the socket would not
  // wake epoll again.
  for (;;) {
    const int n = ssh_channel_read_nonblocking(channel_, buffer, static_cast<uint32_t>(size), 0);
    if (n > 0) {
      in.append(buffer, static_cast<size_t>(n));
      continue;
    }
    return n == 0 && ssh_channel_is_eof(channel_) == 0 && ssh_channel_is_open(channel_) != 0;
  }
}

void SshCaller::write(std::string& out) {
  if (out.empty()) return;
  const int n = ssh_channel_write(channel_, out.data(), static_cast<uint32_t>(out.size()));
  // The channel may take only part: of 10 bytes offered and 4 taken, 6 stay for the next call.
  if (n > 0) out.erase(0, static_cast<size_t>(n));
}

// --- the web ---

WebCallers::WebCallers(int width, int height, bool tls)
    : width_(width), height_(height), tls_(tls), loop_(std::make_unique<uv_loop_t>()) {
  if (uv_loop_init(loop_.get()) != 0) {
    // With no loop, context_ stays null too: ok is false and the destructor does nothing.
    loop_.reset();
    return;
  }
  // Static because the library keeps pointing at it as long as a context lives; the zeroed second
  // entry ends the list.
  static lws_protocols protocols[2] = {};
  protocols[0].name = "board";
  protocols[0].callback = [](lws* wsi, lws_callback_reasons reason, void* user, void* in,
                             size_t len) {
    return WebCallers::on_event(wsi, static_cast<int>(reason), user, in, len);
  };
  protocols[0].rx_buffer_size = 65536;
  lws_set_log_level(LLL_ERR, nullptr);
  void* loops[] = {loop_.get()};
  lws_context_creation_info info{};
  info.port = CONTEXT_PORT_NO_LISTEN;
  info.protocols = protocols;
  info.user = this;
  info.gid = -1;
  info.uid = -1;
  info.foreign_loops = loops;
  info.options = LWS_SERVER_OPTION_LIBUV | LWS_SERVER_OPTION_UV_NO_SIGSEGV_SIGFPE_SPIN;
  if (tls_) info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
  context_ = lws_create_context(&info);
}

// The library closes its handles on the loop's next turns, then is freed
// with a second call.
WebCallers::~WebCallers() {
  if (context_ != nullptr) {
    lws_context_destroy(context_);
    uv_run(loop_.get(), UV_RUN_DEFAULT);
    lws_context_destroy(context_);
  }
  if (loop_) {
    uv_walk(
        loop_.get(),
        [](uv_handle_t* h, void*) {
          // Closing a handle twice aborts in libuv, and the loop cannot be closed until the close
          // of each handle has run its course.
          if (!uv_is_closing(h)) uv_close(h, nullptr);
        },
        nullptr);
    uv_run(loop_.get(), UV_RUN_DEFAULT);
    uv_loop_close(loop_.get());
  }
}

int WebCallers::on_event(lws* wsi, int reason, void*, void* in, size_t len) {
  auto* self = static_cast<WebCallers*>(lws_context_user(lws_get_context(wsi)));
  return self == nullptr ? 0 : self->event(wsi, reason, in, len);
}

int WebCallers::fd() const { return uv_backend_fd(loop_.get()); }

void WebCallers::run() { uv_run(loop_.get(), UV_RUN_NOWAIT); }

// libuv gives -1 with no timer and 0 with work due, as epoll_wait takes them.
int WebCallers::timeout_ms() const { return uv_backend_timeout(loop_.get()); }

int WebCallers::event(lws* wsi, int reason, void* in, size_t len) {
  // connect stores the caller's number plus one, so caller 0 is held as 1, and a connection with
  // no number, read as null, becomes -1 and finds no entry.
  const int id = static_cast<int>(reinterpret_cast<intptr_t>(lws_get_opaque_user_data(wsi))) - 1;
  auto it = id >= 0 ? conns_.find(id) : conns_.end();
  Conn* c = it == conns_.end() ? nullptr : &it->second;
  switch (reason) {
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
      if (c == nullptr) return -1;
      c->established = true;
      lws_callback_on_writable(wsi);
      return 0;
    case LWS_CALLBACK_CLIENT_RECEIVE:
      if (c == nullptr) return -1;
      c->in.append(static_cast<const char*>(in), len);
      // One entry for each piece received, so a caller may stand here twice; the first take
      // empties it and the second gets nothing.
      touched_.push_back(id);
      return 0;
    case LWS_CALLBACK_CLIENT_WRITEABLE: {
      if (c == nullptr || c->closed) return -1;
      // The window's size first, as the page tells it; then what was typed.
      std::string payload;
      auto kind = LWS_WRITE_BINARY;
      if (!c->told_size) {
        c->told_size = true;
        payload =
            "{\"cols\":" + std::to_string(width_) + ",\"rows\":" + std::to_string(height_) + "}";
        kind = LWS_WRITE_TEXT;
      } else {
        // One write for each callback: 10000 queued bytes go as 4096, 4096 and 1808, with a new
        // callback asked for below.
        payload = c->out.substr(0, 4096);
        c->out.erase(0, payload.size());
      }
      if (payload.empty()) return 0;
      // The library writes its frame header into the LWS_PRE bytes before the payload, so they
      // must be there.
      std::string frame(LWS_PRE, '\0');
      frame += payload;
      if (lws_write(wsi, reinterpret_cast<unsigned char*>(frame.data()) + LWS_PRE, payload.size(),
                    kind) < static_cast<int>(payload.size())) {
        return -1;
      }
      if (!c->out.empty()) lws_callback_on_writable(wsi);
      return 0;
    }
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
    case LWS_CALLBACK_CLIENT_CLOSED:
      if (c != nullptr) {
        c->closed = true;
        // The library frees wsi after this, and send checks for null.
        c->wsi = nullptr;
        touched_.push_back(id);
      }
      return 0;
    default: return 0;
  }
}

bool WebCallers::connect(int id, int port) {
  // A std::map keeps its entries in place as others are added, so the library may go on using the
  // address of c.wsi and the strings in c.
  Conn& c = conns_[id];
  char source[INET_ADDRSTRLEN];
  const in_addr from = source_of(id);
  inet_ntop(AF_INET, &from, source, sizeof source);
  c.iface = source;
  c.host = "127.0.0.1:" + std::to_string(port);
  c.origin = c.host;  // the library writes it as http://HOST
  lws_client_connect_info info{};
  info.context = context_;
  info.address = "127.0.0.1";
  info.port = port;
  info.path = "/session";
  info.host = c.host.c_str();
  info.origin = c.origin.c_str();
  info.protocol = "board";
  info.iface = c.iface.c_str();
  info.opaque_user_data = reinterpret_cast<void*>(static_cast<intptr_t>(id) + 1);
  info.pwsi = &c.wsi;
  if (tls_) {
    info.ssl_connection =
        LCCSCF_USE_SSL | LCCSCF_ALLOW_SELFSIGNED | LCCSCF_SKIP_SERVER_CERT_HOSTNAME_CHECK;
  }
  return lws_client_connect_via_info(&info) != nullptr;
}

std::vector<int> WebCallers::touched() {
  std::vector<int> out;
  out.swap(touched_);
  return out;
}

std::string WebCallers::take(int id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return {};
  std::string out;
  out.swap(it->second.in);
  return out;
}

bool WebCallers::open(int id) const {
  auto it = conns_.find(id);
  return it != conns_.end() && it->second.established && !it->second.closed;
}

void WebCallers::send(int id, std::string_view bytes) {
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second.closed || it->second.wsi == nullptr) return;
  // Nothing is written here: the bytes wait in out until run brings the writable callback, after
  // the window size if that has not gone yet.
  it->second.out.append(bytes);
  lws_callback_on_writable(it->second.wsi);
}

}  // namespace load
