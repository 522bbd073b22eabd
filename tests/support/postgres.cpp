/*
 * Runs a private PostgreSQL server by passing command lines to the shell. shared() does the
 * one-time work (checks, folder, port, initdb, first start) and keeps the result for the process,
 * and new_database() then makes a database for each call. stop() and start() work on the same
 * folder and port, so a URI handed out earlier holds after a restart.
 */
#include "postgres.h"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/fixture.h"

namespace ttest {

namespace {

// Where Debian puts the server's binaries; QOVRAN_PG_BIN names another.
std::string server_bin() {
  if (const char* given = std::getenv("QOVRAN_PG_BIN")) return given;
  return "/usr/lib/postgresql/15/bin";
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

// A plain prefix, so the command must be a single one. The calling shell still opens any
// redirection, as root, before setpriv changes the user.
std::string PostgresServer::as_owner(const std::string& command) const {
  if (geteuid() != 0) return command;
  return "setpriv --reuid=postgres --regid=postgres --clear-groups -- " + command;
}

// Either a server or a reason for its absence is remembered, and later calls return that. A step
// that throws sets neither, so the next call tries afresh.
PostgresServer* PostgresServer::shared(std::string& skip) {
  static std::unique_ptr<PostgresServer> server;
  static std::string why;
  if (server || !why.empty()) {
    skip = why;
    return server.get();
  }
  const std::string bin = server_bin();
  if (!std::filesystem::exists(bin + "/initdb") || !std::filesystem::exists(bin + "/pg_ctl")) {
    why = "the PostgreSQL server's binaries are absent (" + bin +
          "; scripts/deps installs postgresql)";
    skip = why;
    return nullptr;
  }
  if (geteuid() == 0 && getpwnam("postgres") == nullptr) {
    why = "run as root without a postgres user to run the server as";
    skip = why;
    return nullptr;
  }
  std::unique_ptr<PostgresServer> s(new PostgresServer);
  s->bin_ = bin;
  s->dir_ = (std::filesystem::temp_directory_path() / "qovran-pg-XXXXXX").string();
  if (mkdtemp(s->dir_.data()) == nullptr) throw std::runtime_error("mkdtemp");
  // mkdtemp makes the folder for its owner alone, so the postgres user could not enter it
  // otherwise.
  if (geteuid() == 0) run("chown postgres:postgres " + s->dir_);
  s->port_ = qtest::free_port();
  run(s->as_owner(bin + "/initdb -D " + s->dir_ + "/data -U board -A trust -E UTF8 " +
                  "--no-sync >" + s->dir_ + "/initdb.log 2>&1"));
  s->start();
  server = std::move(s);
  return server.get();
}

void PostgresServer::start() {
  // -w returns only once the server is ready, so a database can be made straight after. -k puts
  // the Unix socket in the server's own folder.
  run(as_owner(bin_ + "/pg_ctl -D " + dir_ + "/data -l " + dir_ + "/server.log -w -o \"-h " +
               "127.0.0.1 -p " + std::to_string(port_) + " -k " + dir_ +
               " -c fsync=off -c max_connections=100\" start >/dev/null"));
}

void PostgresServer::stop() {
  run(as_owner(bin_ + "/pg_ctl -D " + dir_ + "/data -m fast -w stop >/dev/null"));
}

// Calls std::system rather than run(), since a destructor must not throw and the server may
// already be stopped. The files go only after the stop.
PostgresServer::~PostgresServer() {
  (void)std::system(
      as_owner(bin_ + "/pg_ctl -D " + dir_ + "/data -m immediate -w stop >/dev/null 2>&1").c_str());
  std::filesystem::remove_all(dir_);
}

std::string PostgresServer::new_database() {
  // The process id and a counter keep names apart: process 4242 makes t4242_1, then t4242_2.
  const std::string name = "t" + std::to_string(getpid()) + "_" + std::to_string(++databases_);
  run(bin_ + "/createdb -h 127.0.0.1 -p " + std::to_string(port_) + " -U board " + name);
  return "postgresql://board@127.0.0.1:" + std::to_string(port_) + "/" + name;
}

}  // namespace ttest
