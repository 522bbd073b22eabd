// The further boards of a load with several nodes: a broker of the load's own
// when none is given, each node started beside the first with its log in a
// file, the ports it serves read from that log, and the broker's CPU asked
// of the broker itself.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace load {

// redis-server of the load's own on a free loopback port, its folder dir,
// nothing kept on disk; killed with this.
class Broker {
 public:
  Broker() = default;
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  // Started and answering, or an error saying why not.
  std::string start(const std::string& dir);
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The CPU seconds (user and system) the broker at url has used, as it tells
// them (INFO cpu); negative when it does not answer.
double broker_cpu_seconds(const std::string& url);

// The port the board said it serves after prefix in its log ("serving telnet
// on 127.0.0.1:"); 0 when it did not say.
int port_after(const std::string& log, const std::string& prefix);

// A board started as a node, its standard error in log.
struct Node {
  pid_t pid = -1;
  std::string log;
  int telnet = 0, ssh = 0, web = 0;
};

// Starts args (the board first) with its log in node.log and waits, up to
// seconds, until the board serves each way in it was given (the web over
// HTTPS with web_tls); an error (with the log) when it exits or does not.
std::string start_node(const std::vector<std::string>& args, bool ssh, bool web, bool web_tls,
                       int seconds, Node& node);

// Stopped (SIGTERM, SIGKILL after seconds) and waited for.
void stop_node(Node& node, int seconds);

}  // namespace load
