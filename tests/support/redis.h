// A Redis broker of a test's own: redis-server on a free loopback port with
// a folder of its own and nothing kept on disk, which a test may stop,
// continue, kill and start again on the same port (empty then).
#pragma once

#include <sys/types.h>

#include <string>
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

}  // namespace ttest
