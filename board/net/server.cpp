// The telnet server's loop: non-blocking sockets around poll, with the
// password checks answered through the worker's eventfd.
#include "board/net/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace board {

std::string address_text(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    port = ntohs(v4.sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
  inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
  port = ntohs(v6.sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// A listening socket on ADDR:PORT ([ADDR]:PORT for IPv6), numeric only.
int listen_on(const std::string& where, std::string& error) {
  const size_t colon = where.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == where.size()) {
    error = "--listen takes ADDR:PORT: '" + where + "'";
    return -1;
  }
  std::string host = where.substr(0, colon);
  const std::string port = where.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    error = "--listen " + where + ": " + gai_strerror(rc);
    return -1;
  }
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  const bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                  bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, 128) == 0;
  freeaddrinfo(found);
  if (!ok) {
    error = "cannot listen on " + where + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

class Server {
 public:
  Server(Board& board, TelnetService& service, PasswordWorker& checks, int listener, int signals)
      : board_(board), service_(service), checks_(checks), listener_(listener), signals_(signals) {}

  // Serves until SIGINT or SIGTERM, then says goodbye and waits (boundedly)
  // for the goodbyes to go out.
  void run() {
    while (!stopping_) round(std::chrono::milliseconds(1000));
    service_.shutdown(TelnetService::Clock::now());
    const auto deadline = TelnetService::Clock::now() + goodbye_time;
    while (!fds_.empty() && TelnetService::Clock::now() < deadline) {
      round(std::chrono::milliseconds(100));
    }
    for (const auto& [id, fd] : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  void round(std::chrono::milliseconds wait) {
    std::vector<pollfd> polled;
    std::vector<int> ids;
    const auto now = TelnetService::Clock::now();
    const bool accepting = !stopping_ && now >= accept_again_;
    polled.push_back({signals_, POLLIN, 0});
    polled.push_back({accepting ? listener_ : -1, POLLIN, 0});
    polled.push_back({checks_.ready_fd(), POLLIN, 0});
    for (const auto& [id, fd] : fds_) {
      const short events = service_.pending(id).empty() ? POLLIN : POLLIN | POLLOUT;
      polled.push_back({fd, events, 0});
      ids.push_back(id);
    }
    if (poll(polled.data(), polled.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) {
      std::fprintf(stderr, "board: poll: %s\n", std::strerror(errno));
      stopping_ = true;
      return;
    }
    if (polled[0].revents & POLLIN) take_signals();
    if (polled[1].revents & POLLIN) accept_callers();
    if (polled[2].revents & POLLIN) {
      for (const PasswordResult& result : checks_.take()) {
        service_.checked(result, TelnetService::Clock::now());
      }
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      if (polled[i + 3].revents & (POLLIN | POLLHUP | POLLERR)) read_from(ids[i]);
    }
    service_.tick(TelnetService::Clock::now());
    for (const int id : service_.connections()) write_to(id);
    for (const int id : service_.connections()) {
      if (!service_.finished(id)) continue;
      ::close(fds_.at(id));
      fds_.erase(id);
      service_.forget(id);
    }
  }

  void take_signals() {
    signalfd_siginfo info{};
    while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGHUP) {
        if (const Status reloaded = board_.reload(); !reloaded) {
          std::fprintf(stderr, "board: reload failed, options unchanged: %s\n",
                       reloaded.error().message().c_str());
        } else {
          std::fprintf(stderr, "board: reloaded\n");
        }
      } else {
        stopping_ = true;
      }
    }
  }

  void accept_callers() {
    // A bounded batch per round, so that a flood of connections does not
    // keep the callers on line waiting.
    for (int n = 0; n < 64; ++n) {
      sockaddr_storage peer{};
      socklen_t size = sizeof peer;
      const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::fprintf(stderr, "board: accept: %s; not accepting for a second\n",
                       std::strerror(errno));
          accept_again_ = TelnetService::Clock::now() + std::chrono::seconds(1);
        }
        return;
      }
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::string refusal;
      const auto id = service_.open(address_text(peer), TelnetService::Clock::now(), refusal);
      if (!id) {
        send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        continue;
      }
      fds_[*id] = fd;
    }
  }

  void read_from(int id) {
    char buffer[4096];
    const ssize_t n = recv(fds_.at(id), buffer, sizeof buffer, 0);
    if (n > 0) {
      service_.receive(id, std::string_view(buffer, static_cast<size_t>(n)),
                       TelnetService::Clock::now());
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      hang_up(id);
    }
  }

  void write_to(int id) {
    while (fds_.count(id) != 0) {
      const std::string_view out = service_.pending(id);
      if (out.empty()) return;
      const ssize_t n = send(fds_.at(id), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        service_.sent(id, static_cast<size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else if (n < 0 && errno != EINTR) {
        hang_up(id);
      }
    }
  }

  void hang_up(int id) {
    ::close(fds_.at(id));
    fds_.erase(id);
    service_.hang_up(id);
  }

  Board& board_;
  TelnetService& service_;
  PasswordWorker& checks_;
  int listener_;
  int signals_;
  std::map<int, int> fds_;  // connection number -> socket
  bool stopping_ = false;
  TelnetService::Clock::time_point accept_again_{};
};
}  // namespace

// The signals the loop takes as events; blocked so that they wait for it.
int signal_events() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

void run_server(Board& board, TelnetService& service, PasswordWorker& checks, int listener,
                int signals) {
  Server(board, service, checks, listener, signals).run();
}

}  // namespace board
