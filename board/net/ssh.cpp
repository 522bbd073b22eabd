// libssh runs non-blocking on the server's loop: a uv_poll_t on the listening
// socket accepts, and one on each caller's socket drives that session. While
// the key exchange runs, ssh_handle_key_exchange is called again at each
// event until it stops answering SSH_AGAIN; after it, the session's ssh_event
// is polled with no wait. libssh queues what the client asks (a
// password, a channel, a pty, a shell) as messages, which are taken after each
// event: a password's answer waits for the board's check, so its message is
// kept until then. The socket is watched for writability only while libssh
// holds output it could not write, and no more is written to the channel
// than its window takes. libssh tells no event when the client opens the
// window again (its "write won't block" callback follows only the socket's
// draining), so after every event a connection that held bytes back looks
// at the window and the socket itself, and wakes its flush when both take
// more.
//
// What the caller is sent is written on the server's writers, beside the
// telnet callers' writes: the thread that makes a connection's write owns
// its session for the round (the loop's thread waits for the round's end,
// and libssh keeps no state across sessions), and the pieces of the queue
// go into the channel as one run, so that libssh makes one packet, one
// encryption, of them (one a maximum packet, which the window bounds too).
// libssh may read and handle what came in inside a write: during a key
// exchange it goes on with it there, and a write the socket did not take all
// of polls the socket once, reading as well. So nothing libssh calls back
// outside step() acts: typed bytes are kept for the next step, an end of the
// channel is a flag; and a write in which libssh read anything (its socket
// counter tells) asks for a step at once, since what it took from the
// socket may have queued requests that no readable socket would wake.
//
// The socket polled is the board's own: libssh is given a duplicate,
// so that when libssh closes its descriptor (after a write fails, say) the
// poll still watches an open socket and never a number the system may hand
// out again.
#include "board/net/ssh.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "board/core/names.h"
#include "board/core/texts.h"
#include "board/net/proxy_protocol.h"
#include "board/net/ssh_keys.h"
#include "board/net/writers.h"
#include "board/terminal/detect.h"

namespace board {

namespace {

// The message accessors for the password and the pty are marked deprecated
// in favour of callbacks, but a callback must answer at once, and the answer
// to a password waits for a check off the loop.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
const char* auth_password(ssh_message m) { return ssh_message_auth_password(m); }
const char* pty_term(ssh_message m) { return ssh_message_channel_request_pty_term(m); }
int pty_width(ssh_message m) { return ssh_message_channel_request_pty_width(m); }
int pty_height(ssh_message m) { return ssh_message_channel_request_pty_height(m); }
ssh_key auth_key(ssh_message m) { return ssh_message_auth_pubkey(m); }
int auth_key_state(ssh_message m) { return ssh_message_auth_publickey_state(m); }
#pragma GCC diagnostic pop

// The ways a caller may authenticate: their account's password or one of its
// keys.
constexpr int auth_methods = SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY;
// Keys a connection may offer that the account does not hold (or of a kind
// not taken), before it is cut: as many as an agent holds, not a search
// through many.
constexpr int max_unknown_keys = 10;

// What one round writes to a channel at most: what libssh holds for a caller
// whose socket is full stays about this much, as no more is written while it
// holds any.
constexpr size_t bytes_per_write = size_t{64} * 1024;
constexpr size_t pieces_per_write = 1024;

// The environment variables that tell the charset; any other is refused, as
// OpenSSH's server refuses what AcceptEnv does not name.
bool locale_variable(std::string_view name) {
  return name == "LANG" || name == "LC_ALL" || name == "LC_CTYPE";
}

class SshListener;

class SshConnection final : public Link, public Writers::Write {
 public:
  // fd: the accepted socket, which the connection owns and polls.
  SshConnection(SshListener& owner, ssh_session session, int fd, std::string peer);
  ~SshConnection();
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;

  // Offers the connection to the service; false when it is refused (then
  // nothing was started and the connection is to be freed).
  bool start();
  void flush(OutputQueue& out, bool finished, bool dropped) override;
  // Not yet a shell, the window at zero, or libssh holding output the socket
  // did not take.
  bool blocked() const override;
  bool make(std::vector<Chunk>& done) override;
  void finish() override;
  // Stops serving: the handles are closed and the connection freed after.
  void close();

 private:
  enum class Stage : uint8_t { key_exchange, authenticating, checking, authenticated, shell };

  static void on_poll(uv_poll_t* poll, int status, int events);
  static void on_header(uv_poll_t* poll, int status, int events);
  // Into the service and libssh, once the caller's address is known.
  bool begin();
  static void on_closed(uv_handle_t* handle);
  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* self);
  static void on_eof(ssh_session, ssh_channel, void* self);
  static void on_channel_close(ssh_session, ssh_channel, void* self);

  void step();
  void take_messages();
  // Whether the message was kept (to be answered and freed later).
  bool handle(ssh_message m);
  bool handle_key(ssh_message m);
  void refuse_unknown_key(ssh_message m);
  // The answer to a client's question whether a key would do.
  void answer_probe(bool known);
  ssh_message take_waiting();
  void handle_channel_request(ssh_message m);
  void answer_check(bool matches);
  // What follows a flush's write (or a flush that wrote nothing): the
  // channel ended after the goodbye, the socket watched.
  void settle(OutputQueue& out);
  void watch();
  // libssh holds bytes the socket did not take. (Its poll flags are no
  // guide: libssh asks its poll for writability after every send, so that
  // they say a write is pending after each one that went out whole.)
  bool holding() const { return (ssh_get_status(session_) & SSH_WRITE_PENDING) != 0; }
  void peer_gone();

  SshListener& owner_;
  Server& server_;
  std::string peer_;
  int id_ = 0;
  bool opened_ = false;  // the service knows it
  int fd_;               // polled; libssh holds a duplicate of it
  uv_poll_t poll_{};
  int watched_ = 0;  // the events poll_ is started with (by watch), 0 when stopped
  ssh_session session_;
  ssh_event event_ = nullptr;
  ssh_channel channel_ = nullptr;
  ssh_channel_callbacks_struct callbacks_{};
  Stage stage_ = Stage::key_exchange;
  ssh_message waiting_ = nullptr;  // the request whose check (or question) is under way
  int unknown_keys_ = 0;
  ClientTells tells_;
  int width_ = 0, height_ = 0;
  // This round's write, while it is with the writers: the queue it takes
  // from, and what ssh_channel_write answered.
  bool queued_ = false;
  OutputQueue* out_ = nullptr;
  int wrote_ = 0;
  ssh_counter_struct socket_counter_{};  // libssh counts what its socket reads
  bool read_in_write_ = false;           // it read during the round's write
  std::string typed_;                    // what libssh handed over outside step(), for the next one
  bool finished_ = false;
  bool held_ = false;  // the last flush left bytes to write
  // libssh took nothing of a write the window had room for: a key exchange
  // is under way, and until it ends every write takes nothing (after a poll
  // of the socket), so the caller waits for the session's next event.
  bool stalled_ = false;
  bool ending_ = false;  // the channel closed on our side after the goodbye
  bool gone_ = false;
  bool closing_ = false;
  bool in_step_ = false;
  std::string header_;  // a trusted proxy's, as it comes
};

class SshListener final : public Listener {
 public:
  SshListener(Server& server, ssh_bind bind, int fd) : server_(server), bind_(bind), fd_(fd) {}
  ~SshListener() override { ssh_bind_free(bind_); }

  bool start() {
    if (uv_poll_init(server_.loop(), &poll_, fd_) != 0) return false;
    poll_.data = this;
    if (uv_poll_start(&poll_, UV_READABLE, &SshListener::on_accept) != 0) return false;
    uv_timer_init(server_.loop(), &pause_);
    pause_.data = this;
    return true;
  }
  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    // Callers on line stay until the service has said goodbye to them.
    uv_close(reinterpret_cast<uv_handle_t*>(&pause_), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&poll_),
             [](uv_handle_t* h) { ::close(static_cast<SshListener*>(h->data)->fd_); });
  }

  Server& server() { return server_; }
  ssh_bind bind() { return bind_; }
  void add(std::unique_ptr<SshConnection> c) { connections_.insert(c.release()); }
  void remove(SshConnection* c) {
    connections_.erase(c);
    delete c;
  }

 private:
  static void on_accept(uv_poll_t* poll, int status, int) {
    auto& self = *static_cast<SshListener*>(poll->data);
    if (status < 0) return;
    // A bounded batch per event, so that a flood of connections does not
    // keep the callers on line waiting.
    for (int n = 0; n < 64; ++n) {
      sockaddr_storage peer{};
      socklen_t size = sizeof peer;
      const int fd = accept4(self.fd_, reinterpret_cast<sockaddr*>(&peer), &size,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: the connection waits in the backlog while
          // accepting pauses (the readable socket would wake the loop at
          // once again), and the refusals are summed up as the service's are.
          self.server_.service().refused("a caller",
                                         std::string("cannot accept: ") + std::strerror(errno),
                                         Service::Clock::now());
          uv_poll_stop(&self.poll_);
          uv_timer_start(&self.pause_, &SshListener::on_pause_over,
                         static_cast<uint64_t>(accept_pause.count()), 0);
        }
        return;
      }
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ssh_session session = ssh_new();
      if (session == nullptr) {
        ::close(fd);
        return;
      }
      auto c = std::make_unique<SshConnection>(self, session, fd, address_text(peer));
      if (c->start()) self.add(std::move(c));
    }
  }

  static void on_pause_over(uv_timer_t* timer) {
    auto& self = *static_cast<SshListener*>(timer->data);
    if (!self.stopped_) uv_poll_start(&self.poll_, UV_READABLE, &SshListener::on_accept);
  }

  Server& server_;
  ssh_bind bind_;
  int fd_;
  uv_poll_t poll_{};
  uv_timer_t pause_{};
  bool stopped_ = false;
  std::set<SshConnection*> connections_;
};

SshConnection::SshConnection(SshListener& owner, ssh_session session, int fd, std::string peer)
    : owner_(owner), server_(owner.server()), peer_(std::move(peer)), fd_(fd), session_(session) {
  poll_.data = this;
}

SshConnection::~SshConnection() {
  if (waiting_ != nullptr) ssh_message_free(waiting_);
  if (event_ != nullptr) {
    ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
  }
  ssh_free(session_);  // closes libssh's duplicate, if it has not already
  ::close(fd_);        // the poll on it is closed by now
}

bool SshConnection::start() {
  if (uv_poll_init(server_.loop(), &poll_, fd_) != 0) return false;
  if (!server_.from_proxy(peer_)) {
    if (begin()) return true;
    close();  // the poll closes first, then the connection is freed
    return true;
  }
  // The proxy's header first, taken no further than its end, so that the
  // caller's own bytes stay for libssh.
  uv_poll_start(&poll_, UV_READABLE, &SshConnection::on_header);
  return true;
}

void SshConnection::on_header(uv_poll_t* poll, int status, int) {
  auto& self = *static_cast<SshConnection*>(poll->data);
  if (self.closing_) return;
  if (status < 0) {
    self.close();
    return;
  }
  const ProxyHeader so_far = parse_proxy_header(self.header_);
  char bytes[max_proxy_header];
  const ssize_t n =
      recv(self.fd_, bytes, std::min(so_far.needed, max_proxy_header - self.header_.size()), 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    self.close();
    return;
  }
  self.header_.append(bytes, static_cast<size_t>(n));
  const ProxyHeader h = parse_proxy_header(self.header_);
  if (h.state == ProxyHeader::State::incomplete && self.header_.size() < max_proxy_header) return;
  if (h.state != ProxyHeader::State::done) {
    self.server_.service().refused(
        self.peer_,
        h.state == ProxyHeader::State::broken ? h.why : std::string("a PROXY header too long"),
        Service::Clock::now());
    self.close();
    return;
  }
  if (h.peer) self.peer_ = *h.peer;
  self.header_.clear();
  uv_poll_stop(&self.poll_);
  if (!self.begin()) self.close();
}

bool SshConnection::begin() {
  // The channel's data is the caller's typing as it is: no protocol of the
  // board's own sits between.
  std::string refusal;
  Service::Arrival arrival{peer_, nullptr, this, true, "ssh"};
  const auto id = server_.service().open(std::move(arrival), Service::Clock::now(), refusal);
  if (!id) return false;
  id_ = *id;
  opened_ = true;
  const int theirs = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (theirs < 0 || ssh_bind_accept_fd(owner_.bind(), session_, theirs) != SSH_OK) {
    // Once the session holds the duplicate, freeing the session closes it.
    if (theirs >= 0 && ssh_get_fd(session_) != theirs) ::close(theirs);
    server_.report("ssh failed",
                   {{"peer", peer_},
                    {"error", theirs < 0 ? std::strerror(errno) : ssh_get_error(owner_.bind())}});
    server_.service().hang_up(id_);
    opened_ = false;
    return false;
  }
  ssh_set_blocking(session_, 0);
  ssh_set_auth_methods(session_, auth_methods);
  ssh_set_counters(session_, &socket_counter_, nullptr);
  step();
  return true;
}

void SshConnection::on_poll(uv_poll_t* poll, int status, int) {
  auto& self = *static_cast<SshConnection*>(poll->data);
  if (status < 0) {
    self.peer_gone();
    return;
  }
  self.step();
}

// One event's work: on with the key exchange, or take what libssh read and
// answer the requests it queued, then watch the socket for what libssh wants
// next. What the caller is sent goes out in flush().
void SshConnection::step() {
  if (closing_) return;
  read_in_write_ = false;
  if (!typed_.empty()) {
    // Before anything read since, which came after it.
    server_.service().receive(id_, typed_, Service::Clock::now());
    explicit_bzero(typed_.data(), typed_.size());  // it may be a sign-up's password
    typed_.clear();
    if (closing_) return;
  }
  stalled_ = false;  // the event may be the exchange's end
  in_step_ = true;
  if (stage_ == Stage::key_exchange) {
    const int rc = ssh_handle_key_exchange(session_);
    if (rc == SSH_OK) {
      stage_ = Stage::authenticating;
      event_ = ssh_event_new();
      if (event_ == nullptr || ssh_event_add_session(event_, session_) != SSH_OK) gone_ = true;
    } else if (rc != SSH_AGAIN) {
      gone_ = true;
    }
  } else if (ssh_event_dopoll(event_, 0) == SSH_ERROR) {
    gone_ = true;
  }
  if (!gone_ && stage_ != Stage::key_exchange) take_messages();
  if (!gone_ && (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) gone_ = true;
  in_step_ = false;
  if (gone_ || ssh_get_fd(session_) == SSH_INVALID_SOCKET) {
    peer_gone();
    return;
  }
  // The event may have been the window's adjustment or the socket's
  // draining: what was held back goes out with the next flush.
  if (held_ && opened_ && !blocked()) {
    held_ = false;
    server_.service().wake(id_);
  }
  watch();
}

void SshConnection::take_messages() {
  while (!gone_) {
    ssh_message m = ssh_message_get(session_);
    if (m == nullptr) return;
    if (!handle(m)) ssh_message_free(m);
  }
}

bool SshConnection::handle(ssh_message m) {
  const int type = ssh_message_type(m);
  const int subtype = ssh_message_subtype(m);
  switch (type) {
    case SSH_REQUEST_AUTH:
      // The user new signs up inside the session, asked nothing here.
      if (stage_ == Stage::authenticating && server_.service().signs_up() &&
          same_name(ssh_message_auth_user(m) != nullptr ? ssh_message_auth_user(m) : "",
                    text::sign_up_word)) {
        stage_ = Stage::authenticated;
        ssh_message_auth_reply_success(m, 0);
        server_.service().sign_up(id_);
        return false;
      }
      if (stage_ == Stage::authenticating && subtype == SSH_AUTH_METHOD_PASSWORD) {
        const char* user = ssh_message_auth_user(m);
        const char* password = auth_password(m);
        stage_ = Stage::checking;
        waiting_ = m;
        server_.service().authenticate(id_, user != nullptr ? user : "",
                                       password != nullptr ? password : "", std::nullopt,
                                       [this](bool matches) { answer_check(matches); });
        return true;
      }
      if (stage_ == Stage::authenticating && subtype == SSH_AUTH_METHOD_PUBLICKEY) {
        return handle_key(m);
      }
      // A password or a key, one at a time: any other method, or a request
      // while a check is under way, is told which are taken.
      ssh_message_auth_set_methods(m, auth_methods);
      ssh_message_reply_default(m);
      return false;
    case SSH_REQUEST_CHANNEL_OPEN:
      if (stage_ == Stage::authenticated && subtype == SSH_CHANNEL_SESSION && channel_ == nullptr) {
        channel_ = ssh_message_channel_request_open_reply_accept(m);
        if (channel_ != nullptr) {
          ssh_callbacks_init(&callbacks_);
          callbacks_.userdata = this;
          callbacks_.channel_data_function = &SshConnection::on_data;
          callbacks_.channel_eof_function = &SshConnection::on_eof;
          callbacks_.channel_close_function = &SshConnection::on_channel_close;
          ssh_set_channel_callbacks(channel_, &callbacks_);
        }
        return false;
      }
      ssh_message_reply_default(m);  // refused: forwarding, a second channel
      return false;
    case SSH_REQUEST_CHANNEL: handle_channel_request(m); return false;
    default:
      // The service request for authentication is granted; a global request
      // (a port forwarded from the server's side) is refused.
      ssh_message_reply_default(m);
      return false;
  }
}

// A client first asks whether a key would do (no signature), then signs
// with it; libssh has checked the signature by the time the message comes.
// Only the signed request is a logon, throttled as a password is; the
// answer to a question costs one look in the accounts, made off the loop as
// every query is, the question kept until then.
bool SshConnection::handle_key(ssh_message m) {
  const char* user = ssh_message_auth_user(m);
  const std::string name = user != nullptr ? user : "";
  auto offered = offered_ssh_key(auth_key(m));
  if (!offered) {
    server_.report("ssh key refused", {{"peer", peer_}, {"reason", offered.error().message()}});
    refuse_unknown_key(m);
    return false;
  }
  const int state = auth_key_state(m);
  stage_ = Stage::checking;
  waiting_ = m;
  if (state == SSH_PUBLICKEY_STATE_NONE) {
    server_.service().key_known(id_, name, offered->fingerprint,
                                [this](bool known) { answer_probe(known); });
    return true;
  }
  // A signature that does not verify is a failed logon like a wrong password.
  const bool verified = state == SSH_PUBLICKEY_STATE_VALID;
  server_.service().authenticate_key(id_, name, verified ? offered->fingerprint : "", std::nullopt,
                                     [this](bool matches) { answer_check(matches); });
  return true;
}

// A key the account does not hold, or one not taken: the client is told
// which methods remain, and one that offers too many is cut.
void SshConnection::refuse_unknown_key(ssh_message m) {
  ssh_message_auth_set_methods(m, auth_methods);
  ssh_message_reply_default(m);
  if (++unknown_keys_ > max_unknown_keys) {
    server_.report("ssh failed", {{"peer", peer_}, {"error", "too many keys offered"}});
    ssh_disconnect(session_);
    gone_ = true;
  }
}

// The request an answer is for; none once the connection is closing (it is
// let go of then).
ssh_message SshConnection::take_waiting() {
  ssh_message m = std::exchange(waiting_, nullptr);
  if (m != nullptr && closing_) {
    ssh_message_free(m);
    return nullptr;
  }
  return m;
}

void SshConnection::answer_probe(bool known) {
  ssh_message m = take_waiting();
  if (m == nullptr) return;
  stage_ = Stage::authenticating;
  if (known) {
    ssh_message_auth_reply_pk_ok_simple(m);
  } else {
    refuse_unknown_key(m);
  }
  ssh_message_free(m);
  if (in_step_) return;
  if (gone_) {
    peer_gone();
    return;
  }
  watch();
}

void SshConnection::handle_channel_request(ssh_message m) {
  const int subtype = ssh_message_subtype(m);
  const bool ours = channel_ != nullptr && ssh_message_channel_request_channel(m) == channel_;
  if (!ours || stage_ == Stage::shell) {
    // After the shell only a window's new size is taken; everything else is
    // refused.
    if (ours && subtype == SSH_CHANNEL_REQUEST_WINDOW_CHANGE) {
      width_ = pty_width(m);
      height_ = pty_height(m);
      server_.service().resize(id_, width_, height_);
    }
    ssh_message_reply_default(m);
    return;
  }
  switch (subtype) {
    case SSH_CHANNEL_REQUEST_PTY: {
      const char* term = pty_term(m);
      if (term != nullptr && *term != '\0') tells_.names.assign(1, clean_terminal_name(term));
      width_ = pty_width(m);
      height_ = pty_height(m);
      tells_.negotiated = true;
      ssh_message_channel_request_reply_success(m);
      return;
    }
    case SSH_CHANNEL_REQUEST_ENV: {
      const char* name = ssh_message_channel_request_env_name(m);
      const char* value = ssh_message_channel_request_env_value(m);
      if (name == nullptr || value == nullptr || !locale_variable(name)) {
        ssh_message_reply_default(m);  // as OpenSSH's AcceptEnv refuses, quietly
        return;
      }
      const std::string_view n(name);
      (n == "LANG"     ? tells_.lang
       : n == "LC_ALL" ? tells_.lc_all
                       : tells_.lc_ctype) = std::string(value).substr(0, max_terminal_name);
      ssh_message_channel_request_reply_success(m);
      return;
    }
    case SSH_CHANNEL_REQUEST_WINDOW_CHANGE:
      width_ = pty_width(m);
      height_ = pty_height(m);
      return;  // it asks no reply
    case SSH_CHANNEL_REQUEST_SHELL:
      stage_ = Stage::shell;
      ssh_message_channel_request_reply_success(m);
      if (width_ > 0 && height_ > 0) server_.service().resize(id_, width_, height_);
      server_.service().tell(id_, tells_);
      server_.service().wake(id_);
      return;
    default: break;  // exec, subsystem (sftp), x11, agent forwarding: refused
  }
  const char* what = subtype == SSH_CHANNEL_REQUEST_EXEC        ? "a command"
                     : subtype == SSH_CHANNEL_REQUEST_SUBSYSTEM ? "a subsystem"
                     : subtype == SSH_CHANNEL_REQUEST_X11       ? "X11 forwarding"
                                                                : "a channel request";
  server_.report("ssh request refused", {{"peer", peer_}, {"request", what}});
  ssh_channel channel = ssh_message_channel_request_channel(m);
  if ((subtype == SSH_CHANNEL_REQUEST_EXEC || subtype == SSH_CHANNEL_REQUEST_SUBSYSTEM) &&
      channel != nullptr) {
    // Taken, told why on the client's standard error, and ended as a
    // command that failed: a client refused the request outright leaves
    // before it shows what came with the refusal.
    constexpr std::string_view only =
        "board: only interactive sessions are served here: ssh without a command\r\n";
    ssh_message_channel_request_reply_success(m);
    ssh_channel_write_stderr(channel, only.data(), static_cast<uint32_t>(only.size()));
    ssh_channel_request_send_exit_status(channel, 1);
    ssh_channel_send_eof(channel);
    ssh_channel_close(channel);
    return;
  }
  ssh_message_reply_default(m);
}

void SshConnection::answer_check(bool matches) {
  ssh_message m = take_waiting();
  if (m == nullptr) return;
  if (matches) {
    stage_ = Stage::authenticated;
    ssh_message_auth_reply_success(m, 0);
  } else {
    stage_ = Stage::authenticating;
    ssh_message_auth_set_methods(m, auth_methods);
    ssh_message_reply_default(m);
  }
  ssh_message_free(m);
  // Nothing waits behind the answer (a request that came during the check
  // was answered then); what libssh could not write yet is watched for.
  if (!in_step_) watch();
}

int SshConnection::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                           void* self) {
  auto& c = *static_cast<SshConnection*>(self);
  if (is_stderr != 0 || c.stage_ != Stage::shell || c.closing_) return static_cast<int>(len);
  const std::string_view bytes(static_cast<const char*>(data), len);
  if (c.in_step_) {
    c.server_.service().receive(c.id_, bytes, Service::Clock::now());
  } else {
    c.typed_.append(bytes);  // in a write, perhaps off the loop's thread
  }
  return static_cast<int>(len);
}

void SshConnection::on_eof(ssh_session, ssh_channel, void* self) {
  static_cast<SshConnection*>(self)->gone_ = true;
}

void SshConnection::on_channel_close(ssh_session, ssh_channel, void* self) {
  static_cast<SshConnection*>(self)->gone_ = true;
}

bool SshConnection::blocked() const {
  if (closing_ || queued_ || stalled_ || stage_ != Stage::shell || channel_ == nullptr) return true;
  return ssh_channel_window_size(channel_) == 0 || holding();
}

void SshConnection::flush(OutputQueue& out, bool finished, bool dropped) {
  if (closing_ || queued_) return;
  if (dropped) {
    out.discard();
    close();
    return;
  }
  finished_ = finished;
  if (!out.empty() && !blocked()) {
    out.seal();
    out_ = &out;
    queued_ = true;
    server_.writers().add(*this, static_cast<unsigned>(id_));
    return;
  }
  settle(out);
}

// On one of the writers' threads, the session its own for the round: as much
// of the queue as the window and a round's share take, in one channel write
// (libssh copies it); the rest waits for the next flush, or for the window
// to grow (step() wakes the caller's flush then).
bool SshConnection::make(std::vector<Chunk>& done) {
  queued_ = false;
  const uint64_t read_before = socket_counter_.in_bytes;
  thread_local std::vector<std::string_view> views;
  thread_local std::string run;
  views.clear();
  run.clear();
  out_->gather(views, pieces_per_write);
  const size_t room = std::min<size_t>(ssh_channel_window_size(channel_), bytes_per_write);
  for (const std::string_view v : views) {
    if (run.size() >= room) break;
    run.append(v.substr(0, room - run.size()));
  }
  wrote_ =
      run.empty() ? 0 : ssh_channel_write(channel_, run.data(), static_cast<uint32_t>(run.size()));
  if (wrote_ > 0) out_->written(static_cast<size_t>(wrote_), done);
  stalled_ = wrote_ == 0 && !run.empty();
  out_->unstart();
  read_in_write_ = socket_counter_.in_bytes != read_before;
  held_ = !out_->empty();
  return wrote_ < 0 || held_ || finished_ || read_in_write_ || !typed_.empty() || gone_ ||
         holding();
}

void SshConnection::finish() {
  if (closing_) return;
  if (wrote_ < 0) gone_ = true;  // the next step ends the connection
  settle(*out_);
}

void SshConnection::settle(OutputQueue& out) {
  held_ = !out.empty();
  // Nothing the service queued can reach a caller who never authenticated;
  // one who did gets the goodbye when the shell opens (or is cut when the
  // goodbye's time is up).
  const bool may_show = stage_ == Stage::shell || (stage_ == Stage::authenticated && !out.empty());
  if (finished_ && !may_show) {
    out.discard();
    ssh_disconnect(session_);
    close();
    return;
  }
  if (finished_ && stage_ == Stage::shell && !ending_ && out.empty()) {
    // The goodbye is out: end the channel as a shell's end does, and let the
    // client close it (the service cuts the line if it does not).
    ending_ = true;
    ssh_channel_request_send_exit_status(channel_, 0);
    ssh_channel_send_eof(channel_);
    ssh_channel_close(channel_);
  }
  watch();
}

// The poll is on the board's own descriptor, open until the connection is
// freed, so starting it again is always safe. Once libssh has closed its
// side (a write failed in a flush, say), the socket is watched for anything
// at all: the next event's step finds the session closed and ends the
// connection there, outside the service's own calls.
void SshConnection::watch() {
  if (closing_) return;
  const bool over = ssh_get_fd(session_) == SSH_INVALID_SOCKET ||
                    (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
  // A step is due at once (writable comes at once) when libssh read or was
  // told something outside one.
  const bool due = gone_ || read_in_write_ || !typed_.empty();
  int events = UV_READABLE;
  if (over || due || holding()) events |= UV_WRITABLE;
  // Started again only for other events: libuv takes the descriptor out of
  // its epoll and puts it back at each start, two system calls an event.
  if (events == watched_) return;
  watched_ = events;
  uv_poll_start(&poll_, events, &SshConnection::on_poll);
}

void SshConnection::peer_gone() {
  if (closing_) return;
  if (opened_ && !ending_) {
    opened_ = false;
    server_.service().hang_up(id_);
  }
  close();
}

void SshConnection::close() {
  if (closing_) return;
  closing_ = true;
  if (waiting_ != nullptr) {
    ssh_message_free(waiting_);
    waiting_ = nullptr;
  }
  uv_poll_stop(&poll_);
  watched_ = 0;
  uv_close(reinterpret_cast<uv_handle_t*>(&poll_), &SshConnection::on_closed);
}

void SshConnection::on_closed(uv_handle_t* handle) {
  auto* c = static_cast<SshConnection*>(handle->data);
  if (c->opened_) c->server_.service().forget(c->id_);
  c->owner_.remove(c);
}

}  // namespace

Result<std::string> listen_ssh(Server& server, const std::string& where, HostKey key) {
  const Result<Endpoint> at = parse_listen_address("--ssh", where);
  if (!at) return at.error();
  const sockaddr_storage address = at->socket_address();
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  const socklen_t size = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  const bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                  bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0 &&
                  listen(fd, 128) == 0;
  if (!ok) {
    const std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return Error{"cannot listen on " + where + " for SSH: " + why};
  }
  sockaddr_storage taken{};
  socklen_t taken_size = sizeof taken;
  getsockname(fd, reinterpret_cast<sockaddr*>(&taken), &taken_size);
  const std::string bound = address_text(taken);

  ssh_bind b = ssh_bind_new();
  // The bind owns the key from here on, and frees it with itself.
  if (b == nullptr || ssh_bind_options_set(b, SSH_BIND_OPTIONS_IMPORT_KEY, key.key.get()) != 0) {
    if (b != nullptr) ssh_bind_free(b);
    ::close(fd);
    return Error{"cannot set up SSH with the host key"};
  }
  static_cast<void>(key.key.release());  // the bind holds it now
  auto listener = std::make_unique<SshListener>(server, b, fd);
  if (!listener->start()) {
    ::close(fd);
    return Error{"cannot listen on " + where + " for SSH: no poll handle"};
  }
  server.add(std::move(listener));
  return bound;
}

}  // namespace board
