#include "support/redis.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <utility>

#include "support/fixture.h"

namespace ttest {

namespace {

// Whether the server on port answers a PING.
bool answers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool pong = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, "PING\r\n", 6, MSG_NOSIGNAL) == 6) {
    pollfd p{fd, POLLIN, 0};
    char reply[16] = {};
    // +PONG, or the refusal of a broker that wants a password first.
    pong = poll(&p, 1, 500) > 0 && read(fd, reply, sizeof reply - 1) > 0 &&
           (reply[0] == '+' || reply[0] == '-');
  }
  close(fd);
  return pong;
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
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp("redis-server", argv.data());
    _exit(127);
  }
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (answers(port_)) return;
    int status = 0;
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
  if (pid_ > 0) ::kill(pid_, signo);
}

void RedisServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string RedisServer::command(const std::string& args) const {
  return shell_output("redis-cli -p " + std::to_string(port_) + " " + args);
}

}  // namespace ttest
