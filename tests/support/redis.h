// A Redis broker of a test's own: redis-server on a free loopback port with
// a folder of its own and nothing kept on disk, which a test may stop,
// continue, kill and start again on the same port (empty then); and a way to
// it that a test may have hold back some of the broker's answers to a node's
// reads.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace ttest {

class RedisServer {
 public:
  // more: redis-server's own options, each start.
  explicit RedisServer(std::vector<std::string> more = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  // redis://127.0.0.1:PORT, as board serve --cluster takes it.
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  void signal(int signo) const;
  // Killed (SIGKILL) and waited for.
  void kill();
  // Started (again) on the same port; waits until it answers.
  void start();
  // One command's reply as redis-cli prints it (tests look at what the
  // broker holds).
  std::string command(const std::string& args) const;

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::vector<std::string> more_;
};

// A loopback port of its own whose connections are passed on to the broker
// byte for byte, on a thread of its own; while held, what the broker sends
// on a connection that asked for an XREAD is dropped when it holds the text
// held, so that a node's commands are answered and the reads that would
// bring it that text are not (the reads' empty answers still come).
class BrokerGate {
 public:
  explicit BrokerGate(const RedisServer& broker);
  ~BrokerGate();
  BrokerGate(const BrokerGate&) = delete;
  BrokerGate& operator=(const BrokerGate&) = delete;

  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  // Reads whose answer holds text are held from now on; none once text is
  // empty.
  void hold_reads(const std::string& text);

 private:
  void run();

  int broker_port_;
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};  // a pipe: written to end the thread
  std::mutex mutex_;
  std::string held_;  // under mutex_
  std::thread thread_;
};

}  // namespace ttest
