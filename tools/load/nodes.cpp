// The further nodes of a load and its broker: started, asked and stopped (nodes.h).
#include "nodes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace load {

namespace {

using Clock = std::chrono::steady_clock;

// A connected blocking socket to HOST:PORT of redis://HOST:PORT (a numeric
// IPv4 address: the load runs on loopback); -1 when it cannot connect.
int connect_to(const std::string& url) {
  const std::string scheme = "redis://";
  if (url.rfind(scheme, 0) != 0) return -1;
  const std::string rest = url.substr(scheme.size());
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(rest.c_str() + colon + 1)));
  if (inet_pton(AF_INET, rest.substr(0, colon).c_str(), &a.sin_addr) != 1) return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// What the broker answers to one inline command, read for up to a second
// until it holds until.
std::string ask(const std::string& url, const std::string& command, const std::string& until) {
  const int fd = connect_to(url);
  if (fd < 0) return {};
  std::string reply;
  const std::string line = command + "\r\n";
  if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    const auto end = Clock::now() + std::chrono::seconds(1);
    char buffer[4096];
    // The reply may come in pieces, so until is sought in all gathered so far. Polling 100 ms at a
    // time lets the deadline be noticed; a partial reply is then returned.
    while (reply.find(until) == std::string::npos && Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

// The colon keeps used_cpu_sys from matching used_cpu_sys_children, and strtod stops where the
// number ends. A missing field gives -1.
double field(const std::string& info, const std::string& name) {
  const size_t at = info.find(name + ":");
  return at == std::string::npos ? -1 : std::strtod(info.c_str() + at + name.size() + 1, nullptr);
}

// Binding to port 0 makes the kernel choose, and getsockname reads the choice back. The socket is
// closed so that redis-server can bind the port itself; 0 means failure.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// argv points into the strings of args, which must outlive the execvp call. If that fails, _exit
// skips the exit handlers and buffered output copied from the parent.
[[noreturn]] void exec_args(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

// A file that cannot be opened reads as empty, which start_node counts on while the child has not
// yet created its log.
std::string read_all(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

Broker::~Broker() {
  // The guard keeps -1 from kill, which would take it as every process it may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string Broker::start(const std::string& dir) {
  port_ = free_port();
  if (port_ == 0) return "no free port for the broker";
  pid_ = fork();
  if (pid_ == 0) {
    // --daemonize no keeps the server in the forked process, so pid_ stays the one to wait for and
    // kill.
    exec_args({"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1", "--dir", dir,
               "--save", "", "--appendonly", "no", "--logfile", dir + "/redis.log", "--daemonize",
               "no"});
  }
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    if (ask(url(), "PING", "\r\n").rfind("+PONG", 0) == 0) return {};
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // The child is already reaped: cleared, so that the destructor does not signal a number
      // since given to another process.
      pid_ = -1;
      return "redis-server did not start (is it installed? scripts/deps installs it):\n" +
             read_all(dir + "/redis.log");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "redis-server did not answer within 10 s";
}

double broker_cpu_seconds(const std::string& url) {
  const std::string info = ask(url, "INFO cpu", "used_cpu_user:");
  const double system = field(info, "used_cpu_sys"), user = field(info, "used_cpu_user");
  return system < 0 || user < 0 ? -1 : system + user;
}

int port_after(const std::string& log, const std::string& prefix) {
  const size_t at = log.find(prefix);
  return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + prefix.size());
}

std::string start_node(const std::vector<std::string>& args, bool ssh, bool web, bool web_tls,
                       int seconds, Node& node) {
  node.pid = fork();
  if (node.pid == 0) {
    const int log = open(node.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The copy dup2 makes has no close-on-exec flag, so standard error stays open in the board
    // while log itself closes.
    dup2(log, STDERR_FILENO);
    exec_args(args);
  }
  // The board tells each way in as it starts serving it, telnet first and
  // the web last.
  const std::string telnet = "serving telnet on 127.0.0.1:";
  const std::string ssh_prefix = "serving SSH on 127.0.0.1:";
  const std::string web_prefix =
      web_tls ? "serving the web on https://127.0.0.1:" : "serving the web on http://127.0.0.1:";
  // The last way asked for is enough to wait for: with ssh but no web it is the SSH line, and the
  // telnet line is then already in the log.
  const std::string& last = web ? web_prefix : ssh ? ssh_prefix : telnet;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::string text;
  while (Clock::now() < end) {
    text = read_all(node.log);
    if (text.find(last) != std::string::npos) {
      // A way that was not served has no line, and its port becomes 0.
      node.telnet = port_after(text, telnet);
      node.ssh = port_after(text, ssh_prefix);
      node.web = port_after(text, web_prefix);
      return {};
    }
    if (waitpid(node.pid, nullptr, WNOHANG) == node.pid) {
      node.pid = -1;
      return "the node exited:\n" + text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The node still runs and keeps its pid, so the caller has to end it with stop_node.
  return "the node did not serve within " + std::to_string(seconds) + " s:\n" + text;
}

void stop_node(Node& node, int seconds) {
  if (node.pid <= 0) return;
  kill(node.pid, SIGTERM);
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    if (waitpid(node.pid, nullptr, WNOHANG) == node.pid) {
      node.pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // SIGKILL cannot be caught, so the wait after it needs no deadline.
  kill(node.pid, SIGKILL);
  waitpid(node.pid, nullptr, 0);
  node.pid = -1;
}

}  // namespace load
