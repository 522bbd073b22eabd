// A PostgreSQL server of a test's own: initdb into a temporary folder,
// pg_ctl start on a free loopback port (as the unprivileged postgres user
// when the tests run as root, since the server refuses root), a database
// for each test, and stop, restart and removal.
#pragma once

#include <memory>
#include <string>

namespace ttest {

class PostgresServer {
 public:
  // The server shared by every test of the process, started at the first
  // call; none, with why in skip, when the server's binaries are absent.
  static PostgresServer* shared(std::string& skip);
  ~PostgresServer();

  // A new, empty database: its postgresql:// URI.
  std::string new_database();
  // The server stopped (fast: connections cut), and started again on the
  // same port and files.
  void stop();
  void start();
  int port() const { return port_; }

 private:
  PostgresServer() = default;
  std::string as_owner(const std::string& command) const;
  std::string bin_, dir_;
  int port_ = 0;
  int databases_ = 0;
};

}  // namespace ttest
