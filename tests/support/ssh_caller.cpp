// A libssh client on a socket of the test's own (so that its source address
// and its reset are the test's to choose).
#include "support/ssh_caller.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/process.h"

namespace ttest {

SshCaller::SshCaller(int port, const std::string& from, const std::string& preamble,
                     int receive_buffer) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) {
    // Set before connect, because TCP settles its window scaling during the handshake.
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in source{};
  source.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The source port stays 0, so bind fixes only the address and the system picks the port. A
  // malformed from ends here too, as inet_pton then returns something other than 1.
  if (inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd_);
    throw std::runtime_error("cannot connect to the board from " + from);
  }
  // Sent while libssh does not yet have the socket, so these bytes precede its protocol banner.
  if (!preamble.empty() && ::send(fd_, preamble.data(), preamble.size(), MSG_NOSIGNAL) !=
                               static_cast<ssize_t>(preamble.size())) {
    close(fd_);
    throw std::runtime_error("cannot send to the board");
  }
  session_ = ssh_new();
  const long timeout = deadline.count();
  const int verbosity = SSH_LOG_NOLOG;
  // Given a connected socket, ssh_connect opens none of its own and begins with the SSH protocol.
  // The timeout below is a long in seconds, 30 from deadline.
  ssh_options_set(session_, SSH_OPTIONS_FD, &fd_);
  ssh_options_set(session_, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_options_set(session_, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
}

SshCaller::~SshCaller() {
  if (channel_ != nullptr) ssh_channel_free(channel_);
  ssh_free(session_);  // closes the socket (or what reset left in its place)
}

bool SshCaller::log_on(const std::string& user, const std::string& password) {
  ssh_options_set(session_, SSH_OPTIONS_USER, user.c_str());
  // The chain stops at the first step that fails, so the error fetched below belongs to that step.
  // channel_ is assigned midway, and the destructor frees it even when a later step failed.
  const bool ok = ssh_connect(session_) == SSH_OK &&
                  ssh_userauth_password(session_, nullptr, password.c_str()) == SSH_AUTH_SUCCESS &&
                  (channel_ = ssh_channel_new(session_)) != nullptr &&
                  ssh_channel_open_session(channel_) == SSH_OK &&
                  ssh_channel_request_pty_size(channel_, "xterm", 80, 24) == SSH_OK &&
                  ssh_channel_request_shell(channel_) == SSH_OK;
  if (!ok) error_ = ssh_get_error(session_);
  return ok;
}

bool SshCaller::type(std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = ssh_channel_write(channel_, bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (n <= 0) {
      error_ = ssh_get_error(session_);
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool SshCaller::wait_for(const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // The search covers all that was received so far, so text that an earlier wait found satisfies a
  // later one at once.
  while (received_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) return false;
    char buffer[4096];
    // Waits of 200 ms let the loop look at the deadline in between. The 0 before it selects
    // standard output rather than standard error; a result of 0 without end of file only means
    // that nothing came in time.
    const int n = ssh_channel_read_timeout(channel_, buffer, sizeof buffer, 0, 200);
    if (n == SSH_ERROR || (n == 0 && ssh_channel_is_eof(channel_) != 0)) return false;
    if (n > 0) received_.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

bool SshCaller::wait_closed() {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    char buffer[4096];
    const int n = ssh_channel_read_timeout(channel_, buffer, sizeof buffer, 0, 200);
    // An error counts as closed as well, since a connection cut short shows up as one.
    if (n == SSH_ERROR || (n == 0 && ssh_channel_is_eof(channel_) != 0)) return true;
    if (n > 0) received_.append(buffer, static_cast<size_t>(n));
  }
  return false;
}

void SshCaller::reset() {
  // Lingering switched on with a time of 0 makes closing the socket send a reset and discard what
  // is unsent.
  const linger now{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  // The socket's number stays taken (by /dev/null) for libssh to close later.
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  // dup2 closes the socket as it puts /dev/null on its number, and that close is what sends the
  // reset.
  dup2(null, fd_);
  close(null);
}

}  // namespace ttest
