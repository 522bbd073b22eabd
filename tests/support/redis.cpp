/*
 * Runs a real redis-server as a child process, and apart from it a relay thread that stands
 * between a client and that broker. The server's start forks and then asks with PING until the
 * port replies, so that a constructed RedisServer is ready for commands; kill reaps the child and
 * leaves pid_ at -1, which has to come before another start. BrokerGate has its listener and stop
 * pipe open before its thread begins, and from then on that thread alone handles the connection
 * pairs. The test's thread shares only held_ with it, under the mutex, and ends it with a byte in
 * the pipe.
 */
#include "support/redis.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "support/fixture.h"

namespace ttest {

namespace {

// A socket to 127.0.0.1:port; -1 when nothing answers there.
int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the server on port answers a PING.
bool answers(int port) {
  const int fd = connect_to(port);
  if (fd < 0) return false;
  bool pong = false;
  // Redis takes a plain line as an inline command, so no RESP framing is needed. The 500 ms bound
  // a server that accepts the connection but does not reply yet.
  if (::send(fd, "PING\r\n", 6, MSG_NOSIGNAL) == 6) {
    pollfd p{fd, POLLIN, 0};
    char reply[16] = {};
    // +PONG, or the refusal of a broker that wants a password first.
    pong = poll(&p, 1, 500) > 0 && read(fd, reply, sizeof reply - 1) > 0 &&
           (reply[0] == '+' || reply[0] == '-');
  }
  close(fd);
  return pong;
}

// All of it written to fd (a blocking socket); false when it cannot be.
bool write_all(int fd, const char* bytes, size_t n) {
  while (n > 0) {
    // send may take fewer bytes than asked, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL makes a peer's closed end an error here instead of a SIGPIPE.
    const ssize_t w = ::send(fd, bytes, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    bytes += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

RedisServer::RedisServer(std::vector<std::string> more)
    : port_(qtest::free_port()), more_(std::move(more)) {
  start();
}

RedisServer::~RedisServer() { kill(); }

void RedisServer::start() {
  pid_ = fork();
  if (pid_ == 0) {
    std::vector<std::string> args = {"redis-server",
                                     "--port",
                                     std::to_string(port_),
                                     "--bind",
                                     "127.0.0.1",
                                     "--dir",
                                     dir_.path,
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--logfile",
                                     dir_.path + "/redis.log",
                                     "--daemonize",
                                     "no"};
    args.insert(args.end(), more_.begin(), more_.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here on.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execvp returns only when it failed; _exit then ends the child without running the test
    // process's exit handlers.
    execvp("redis-server", argv.data());
    _exit(127);
  }
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (answers(port_)) return;
    int status = 0;
    // The child has ended and is reaped by this call, so pid_ goes back to -1 and a later kill
    // leaves that number alone.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("redis-server did not start: " +
                               read_file(dir_.path + "/redis.log"));
    }
    poll(nullptr, 0, 20);
  }
  throw std::runtime_error("redis-server does not answer");
}

void RedisServer::signal(int signo) const {
  // The check matters: kill(2) with -1 would signal every process this user may signal.
  if (pid_ > 0) ::kill(pid_, signo);
}

void RedisServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // SIGKILL ends a stopped process too, so this wait returns even after a test's SIGSTOP.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string RedisServer::command(const std::string& args) const {
  // args becomes part of a shell command line, so quoting is up to the caller.
  return shell_output("redis-cli -p " + std::to_string(port_) + " " + args);
}

BrokerGate::BrokerGate(const RedisServer& broker) : broker_port_(broker.port()) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  // sin_port is still 0, so the system picks a free port, which getsockname writes back into a.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0 ||
      pipe2(stop_, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("broker gate: ") + std::strerror(errno));
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

BrokerGate::~BrokerGate() {
  // The byte wakes the thread's unbounded poll. The descriptors are closed only after the join,
  // since run polls them until then.
  const char byte = 0;
  (void)!write(stop_[1], &byte, 1);
  thread_.join();
  for (const int fd : {listener_, stop_[0], stop_[1]}) close(fd);
}

void BrokerGate::hold_reads(const std::string& text) {
  const std::lock_guard lock(mutex_);
  held_ = text;
}

void BrokerGate::run() {
  const auto holds = [this](std::string_view got) {
    const std::lock_guard lock(mutex_);
    // The test for empty has to come first: find of an empty string succeeds at position 0, and
    // every answer would be held.
    return !held_.empty() && got.find(held_) != std::string_view::npos;
  };
  struct Pair {
    int node, broker;
    bool reads = false;  // the node asked for an XREAD on it
  };
  std::vector<Pair> pairs;
  std::vector<char> buffer(size_t{64} * 1024);
  for (;;) {
    std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const Pair& p : pairs) {
      fds.push_back({p.node, POLLIN, 0});
      fds.push_back({p.broker, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    std::vector<Pair> next;
    for (size_t i = 0; i < pairs.size(); ++i) {
      Pair& p = pairs[i];
      bool open = true;
      for (const bool from_node : {true, false}) {
        // Pair i has its node at 2 + 2i and its broker at 3 + 2i, so pair 1 is at 4 and 5.
        const pollfd& f = fds[2 + 2 * i + (from_node ? 0 : 1)];
        if (!open || f.revents == 0) continue;
        const ssize_t n = read(f.fd, buffer.data(), buffer.size());
        if (n <= 0) {
          open = false;
          continue;
        }
        const std::string_view got(buffer.data(), static_cast<size_t>(n));
        if (from_node && got.find("XREAD") != std::string_view::npos) p.reads = true;
        if (!from_node && p.reads && holds(got)) continue;  // held back, never to come
        open = write_all(from_node ? p.broker : p.node, got.data(), got.size());
      }
      if (open) {
        next.push_back(p);
      } else {
        close(p.node);
        close(p.broker);
      }
    }
    pairs = std::move(next);
    // New connections join pairs only after the loop above, whose indexes rely on pairs being as
    // they were when fds was built.
    if (fds[1].revents != 0) {
      const int node = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (node < 0) continue;
      const int broker = connect_to(broker_port_);
      if (broker < 0) {
        close(node);
        continue;
      }
      pairs.push_back({node, broker});
    }
  }
  for (const Pair& p : pairs) {
    close(p.node);
    close(p.broker);
  }
}

}  // namespace ttest
