// The status socket: the operator's requests to a running board, served and asked.
#include "board/net/status.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "board/core/log.h"

namespace board {
namespace {

// A Unix socket address for path; false when the path does not fit.
bool unix_address(const std::string& path, sockaddr_un& address) {
  // Zeroed first, so that the copied path is followed by a NUL; the test below refuses a path that
  // would leave no room for one.
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// A connected socket to path, or -1 with errno set.
int connect_unix(const std::string& path) {
  sockaddr_un address;
  if (!unix_address(path, address)) {
    // Set by hand because no system call has failed here, and ask_board puts errno into its
    // message.
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Kept across close, which may change errno.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

std::string number(uint64_t n) { return std::to_string(n); }

// The longest request a client may send: a name, a reason, a line of text.
constexpr size_t max_request = 4096;

// The request's fields: its words split at tabs.
std::vector<std::string> fields_of(const std::string& request) {
  std::vector<std::string> fields;
  // The <= lets a last empty field count: "kick\tbob\t" is 9 bytes long and gives "kick", "bob"
  // and "", the empty reason that kick needs as its third field. An empty request gives one empty
  // field, so the result always has a front.
  for (size_t at = 0; at <= request.size();) {
    const size_t tab = std::min(request.find('\t', at), request.size());
    fields.push_back(request.substr(at, tab - at));
    at = tab + 1;
  }
  return fields;
}

// A JSON array with one object for each caller, "[]" when there are none. The node key is left
// out, not sent empty, when a caller has no node.
std::string callers_json(const Service& service, Service::Clock::time_point now) {
  std::string out = "[";
  bool first = true;
  for (const Service::OnLine& o : service.everyone(now)) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":" + json_string(o.name) + ",\"way\":" + json_string(o.way) +
           ",\"terminal\":" + json_string(o.terminal) + ",\"peer\":" + json_string(o.peer) +
           ",\"room\":" + json_string(o.room) + ",\"idle_s\":" + std::to_string(o.idle.count()) +
           (o.node.empty() ? "" : ",\"node\":" + json_string(o.node)) + "}";
  }
  return out + "]";
}

// What the board answers an operator's request (see status.h).
std::string operator_answer(Server& server, const std::string& request,
                            Service::Clock::time_point started) {
  Service& service = server.service();
  const auto now = Service::Clock::now();
  const std::vector<std::string> f = fields_of(request);
  // There is always a first field, even for an empty request, which is answered as "status".
  const std::string& verb = f.front();
  std::string answer;
  if (verb.empty() || verb == "status") {
    answer = status_json(service, started, now) + "\n";
  } else if (verb == "who" && f.size() == 1) {
    answer = service.who_table(now);
  } else if (verb == "who-json" && f.size() == 1) {
    answer = callers_json(service, now) + "\n";
  } else if (verb == "say" && (f.size() == 2 || f.size() == 3) && !f[1].empty()) {
    const std::string room = f.size() == 3 ? f[2] : std::string();
    const size_t told = service.announce(f[1], room, now);
    answer =
        "ok: said to " + std::to_string(told) + (room.empty() ? " on line" : " in " + room) + "\n";
  } else if (verb == "kick" && f.size() == 3) {
    switch (service.kick(f[1], f[2], now)) {
      case Service::Kicked::here: answer = "ok: logged " + f[1] + " off\n"; break;
      case Service::Kicked::sent_to_their_node:
        answer = "ok: " + f[1] + " is on another node, which was asked to log them off\n";
        break;
      case Service::Kicked::nobody: answer = "error: nobody is on line as " + f[1] + "\n"; break;
    }
  } else if (verb == "say") {
    answer = "error: say takes the text, and a room's name or none\n";
  } else if (verb == "kick") {
    answer = "error: kick takes two fields, the name and the reason (empty for none)\n";
  } else if (verb == "account") {
    answer = "error: account takes one field, the name\n";
  } else {
    answer = "error: unknown request '" + verb + "'\n";
  }
  return answer;
}

// Owns the listening pipe and starts an Answer for each client. All of it runs in callbacks of the
// server's loop. The pipe is a member, so the listener's memory has to last until the loop has
// finished closing it, which is after stop has returned.
class StatusListener final : public Listener {
 public:
  StatusListener(Server& server, std::string path)
      : server_(server), path_(std::move(path)), started_(Service::Clock::now()) {
    // How on_connection, a static callback, finds its way back to the listener.
    pipe_.data = this;
  }

  Status listen() {
    uv_pipe_init(server_.loop(), &pipe_, 0);
    // Set before anything can fail: an initialised handle has to be closed through the loop, so
    // stop must do that even when the bind or the listen did not succeed.
    open_ = true;
    // Made with no permission for anyone but the board's user from the
    // start, not narrowed after a moment in which others could connect.
    const mode_t saved = umask(0177);
    int rc = uv_pipe_bind(&pipe_, path_.c_str());
    umask(saved);
    if (rc == 0) rc = uv_listen(reinterpret_cast<uv_stream_t*>(&pipe_), 16, &on_connection);
    if (rc != 0) return Error{std::string("cannot listen: ") + uv_error_text(rc), path_};
    bound_ = true;
    return {};
  }

  void stop() override {
    // A second call does nothing, since a handle may be closed only once. The cleared flag also
    // makes on_connection turn away a late callback.
    if (!open_) return;
    open_ = false;
    uv_close(reinterpret_cast<uv_handle_t*>(&pipe_), nullptr);
    // Only a path this listener got to listen on is removed; after a failed bind the file there
    // may be another board's socket.
    if (bound_) ::unlink(path_.c_str());
  }

 private:
  // One client: its pipe, the request as it comes in, the write and its
  // bytes.
  struct Answer {
    StatusListener* listener = nullptr;
    uv_pipe_t pipe{};
    uv_write_t write{};
    std::string request;
    std::string text;
    bool answered = false;
  };

  static void on_connection(uv_stream_t* stream, int status) {
    auto& self = *static_cast<StatusListener*>(stream->data);
    if (status < 0 || !self.open_) return;
    auto* answer = new Answer;
    answer->listener = &self;
    // Once this is done the Answer can no longer simply be deleted; the failure below goes through
    // uv_close as well.
    uv_pipe_init(self.server_.loop(), &answer->pipe, 0);
    answer->pipe.data = answer;
    auto* client = reinterpret_cast<uv_stream_t*>(&answer->pipe);
    if (uv_accept(stream, client) != 0 || uv_read_start(client, &on_alloc, &on_read) != 0) {
      uv_close(reinterpret_cast<uv_handle_t*>(&answer->pipe), &on_closed);
    }
  }

  static void on_alloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
    auto* answer = static_cast<Answer*>(handle->data);
    const size_t at = answer->request.size();
    // The loop reads straight into the end of the request. on_read takes the unused part off again
    // and counts on this very growth, so 1024 must change in both: 10 bytes held grow to 1034, and
    // a read of 5 leaves 15.
    answer->request.resize(at + 1024);
    *buf = uv_buf_init(answer->request.data() + at, 1024);
  }

  // The request is one line; what a client sends after it is not read.
  static void on_read(uv_stream_t* stream, ssize_t n, const uv_buf_t*) {
    auto* answer = static_cast<Answer*>(stream->data);
    std::string& request = answer->request;
    request.resize(request.size() - 1024 + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    const size_t end = request.find('\n');
    // Wait for more only while there is no newline, no end of input, no error and no excess. End
    // of input therefore completes a request without a newline, and a client that sends nothing
    // gets the status.
    if (end == std::string::npos && n != UV_EOF && n >= 0 && request.size() <= max_request) {
      return;
    }
    uv_read_stop(stream);
    if (answer->answered) return;
    answer->answered = true;
    if (n < 0 && n != UV_EOF) {
      uv_close(reinterpret_cast<uv_handle_t*>(&answer->pipe), &on_closed);
      return;
    }
    // Cuts the newline and all after it; without a newline, end is npos and the whole request
    // stays. The limit below is thus measured on the request alone.
    request.resize(std::min(end, request.size()));
    StatusListener& self = *answer->listener;
    if (request.size() > max_request) {
      send(answer, std::string("error: the request is longer than ") + std::to_string(max_request) +
                       " bytes\n");
      return;
    }
    const std::vector<std::string> f = fields_of(request);
    if (f.size() == 2 && f[0] == "account") {
      // The account is read from the store off the loop; the answer follows.
      self.server_.service().account_changed(
          f[1], Service::Clock::now(), [answer](const Result<std::string>& done) {
            send(answer,
                 done ? "ok: " + *done + "\n" : "ok: not read: " + done.error().message() + "\n");
          });
      return;
    }
    send(answer, operator_answer(self.server_, request, self.started_));
  }

  static void send(Answer* answer, std::string text) {
    // Kept in the Answer because uv_write does not copy the bytes; they must stay in place until
    // on_written.
    answer->text = std::move(text);
    answer->write.data = answer;
    uv_buf_t buf = uv_buf_init(answer->text.data(), static_cast<unsigned>(answer->text.size()));
    // When uv_write refuses, on_written is not called, so the pipe is closed here instead. Either
    // way it is closed once.
    if (uv_write(&answer->write, reinterpret_cast<uv_stream_t*>(&answer->pipe), &buf, 1,
                 &on_written) != 0) {
      uv_close(reinterpret_cast<uv_handle_t*>(&answer->pipe), &on_closed);
    }
  }

  // Closes whether or not the write went through. The close is also what tells ask_board that the
  // answer is complete, as it reads until the end of input.
  static void on_written(uv_write_t* write, int) {
    auto* answer = static_cast<Answer*>(write->data);
    uv_close(reinterpret_cast<uv_handle_t*>(&answer->pipe), &on_closed);
  }

  // The loop is done with the handle only now, so this is the first moment the memory holding it
  // may go.
  static void on_closed(uv_handle_t* handle) { delete static_cast<Answer*>(handle->data); }

  Server& server_;
  std::string path_;
  // When the listener was made; the uptime in the status is counted from here.
  Service::Clock::time_point started_;
  uv_pipe_t pipe_{};
  bool open_ = false;
  bool bound_ = false;
};

}  // namespace

std::string status_socket_path(const std::string& dir) { return dir + "/board.sock"; }

// One JSON object: the service's counters, with the list of callers nested in it. Uptime is cut to
// whole seconds, so 90.7 s is shown as 90.
std::string status_json(const Service& service, Service::Clock::time_point started,
                        Service::Clock::time_point now) {
  const Service::Counters c = service.counters();
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
  return "{\"uptime_s\":" + std::to_string(uptime) + ",\"logons\":" + number(c.logons) +
         ",\"failed_logons\":" + number(c.failed_logons) + ",\"lines\":" + number(c.lines) +
         ",\"bytes_out\":" + number(c.bytes_out) + ",\"dropped\":" + number(c.dropped) +
         ",\"callers\":" + callers_json(service, now) + "}";
}

Status listen_status(Server& server, const std::string& path) {
  sockaddr_un address;
  if (!unix_address(path, address)) return Error{"the path is too long for a socket", path};
  struct stat st {};
  // lstat, so that a symbolic link is judged as itself and refused, not followed to a socket
  // elsewhere.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Error{"is there and is no socket; not replaced", path};
    // A socket file outlives its process and a bind fails while one is there, so a connection is
    // tried to tell a running board from a leftover file.
    const int fd = connect_unix(path);
    if (fd >= 0) {
      ::close(fd);
      return Error{"a board serving this folder answers there already", path};
    }
    ::unlink(path.c_str());  // left by a board that is gone
  }
  auto listener = std::make_unique<StatusListener>(server, path);
  // Kept before the move below, after which listener is empty.
  Status listening = listener->listen();
  server.add(std::move(listener));  // closed by the server, even when it failed to listen
  return listening;
}

// The asking side, with blocking calls: one line out, then everything up to the close. A newline
// inside the request would end it early for the board. An answer starting with "error:" still
// comes back as a success here; only a failed connection, write or read is an Error.
Result<std::string> ask_board(const std::string& path, const std::string& request) {
  const int fd = connect_unix(path);
  if (fd < 0) {
    return Error{std::string("no board answers: ") + std::strerror(errno) +
                     " (is board serve running on this folder?)",
                 path};
  }
  const std::string line = request + "\n";
  size_t sent = 0;
  // A write may take only part of the line, so it goes on from what was sent.
  while (sent < line.size()) {
    const ssize_t n = write(fd, line.data() + sent, line.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = errno;
      ::close(fd);
      return Error{std::string("cannot ask: ") + std::strerror(saved), path};
    }
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(n));
  const int saved = errno;
  ::close(fd);
  if (n < 0) return Error{std::string("cannot read the answer: ") + std::strerror(saved), path};
  return answer;
}

// Connects and hangs up without asking. The board takes that as an empty request, and its status
// goes unread.
bool board_answers(const std::string& path) {
  const int fd = connect_unix(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace board
