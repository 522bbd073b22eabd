#include "board/net/status.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "board/core/log.h"

namespace board {
namespace {

// A Unix socket address for path; false when the path does not fit.
bool unix_address(const std::string& path, sockaddr_un& address) {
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
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

std::string number(uint64_t n) { return std::to_string(n); }

class StatusListener final : public Listener {
 public:
  StatusListener(Server& server, std::string path)
      : server_(server), path_(std::move(path)), started_(Service::Clock::now()) {
    pipe_.data = this;
  }

  Status listen() {
    uv_pipe_init(server_.loop(), &pipe_, 0);
    open_ = true;
    // Made with no permission for anyone but the board's user from the
    // start, not narrowed after a moment in which others could connect.
    const mode_t saved = umask(0177);
    int rc = uv_pipe_bind(&pipe_, path_.c_str());
    umask(saved);
    if (rc == 0) rc = uv_listen(reinterpret_cast<uv_stream_t*>(&pipe_), 16, &on_connection);
    if (rc != 0) return Error{std::string("cannot listen: ") + uv_strerror(rc), path_};
    bound_ = true;
    return {};
  }

  void stop() override {
    if (!open_) return;
    open_ = false;
    uv_close(reinterpret_cast<uv_handle_t*>(&pipe_), nullptr);
    if (bound_) ::unlink(path_.c_str());
  }

 private:
  // One answer on its way: the client's pipe, the write and its bytes.
  struct Answer {
    uv_pipe_t pipe{};
    uv_write_t write{};
    std::string text;
  };

  static void on_connection(uv_stream_t* stream, int status) {
    auto& self = *static_cast<StatusListener*>(stream->data);
    if (status < 0 || !self.open_) return;
    auto* answer = new Answer;
    uv_pipe_init(self.server_.loop(), &answer->pipe, 0);
    answer->pipe.data = answer;
    if (uv_accept(stream, reinterpret_cast<uv_stream_t*>(&answer->pipe)) != 0) {
      uv_close(reinterpret_cast<uv_handle_t*>(&answer->pipe), &on_closed);
      return;
    }
    const auto now = Service::Clock::now();
    answer->text = status_json(self.server_.service(), self.started_, now) + "\n";
    answer->write.data = answer;
    uv_buf_t buf = uv_buf_init(answer->text.data(), static_cast<unsigned>(answer->text.size()));
    if (uv_write(&answer->write, reinterpret_cast<uv_stream_t*>(&answer->pipe), &buf, 1,
                 &on_written) != 0) {
      uv_close(reinterpret_cast<uv_handle_t*>(&answer->pipe), &on_closed);
    }
  }

  static void on_written(uv_write_t* write, int) {
    auto* answer = static_cast<Answer*>(write->data);
    uv_close(reinterpret_cast<uv_handle_t*>(&answer->pipe), &on_closed);
  }

  static void on_closed(uv_handle_t* handle) { delete static_cast<Answer*>(handle->data); }

  Server& server_;
  std::string path_;
  Service::Clock::time_point started_;
  uv_pipe_t pipe_{};
  bool open_ = false;
  bool bound_ = false;
};

}  // namespace

std::string status_socket_path(const std::string& dir) { return dir + "/board.sock"; }

std::string status_json(const Service& service, Service::Clock::time_point started,
                        Service::Clock::time_point now) {
  const Service::Counters c = service.counters();
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
  std::string out = "{\"uptime_s\":" + std::to_string(uptime) + ",\"logons\":" + number(c.logons) +
                    ",\"failed_logons\":" + number(c.failed_logons) +
                    ",\"lines\":" + number(c.lines) + ",\"bytes_out\":" + number(c.bytes_out) +
                    ",\"dropped\":" + number(c.dropped) + ",\"callers\":[";
  bool first = true;
  for (const Service::OnLine& o : service.everyone(now)) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":" + json_string(o.name) + ",\"way\":" + json_string(o.way) +
           ",\"terminal\":" + json_string(o.terminal) + ",\"peer\":" + json_string(o.peer) +
           ",\"room\":" + json_string(o.room) + ",\"idle_s\":" + std::to_string(o.idle.count()) +
           (o.node.empty() ? "" : ",\"node\":" + json_string(o.node)) + "}";
  }
  out += "]}";
  return out;
}

Status listen_status(Server& server, const std::string& path) {
  sockaddr_un address;
  if (!unix_address(path, address)) return Error{"the path is too long for a socket", path};
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Error{"is there and is no socket; not replaced", path};
    const int fd = connect_unix(path);
    if (fd >= 0) {
      ::close(fd);
      return Error{"a board serving this folder answers there already", path};
    }
    ::unlink(path.c_str());  // left by a board that is gone
  }
  auto listener = std::make_unique<StatusListener>(server, path);
  Status listening = listener->listen();
  server.add(std::move(listener));  // closed by the server, even when it failed to listen
  return listening;
}

Result<std::string> query_status(const std::string& path) {
  const int fd = connect_unix(path);
  if (fd < 0) {
    return Error{std::string("no board answers: ") + std::strerror(errno) +
                     " (is board serve running on this folder?)",
                 path};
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

}  // namespace board
