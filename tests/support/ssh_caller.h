// An SSH caller through libssh's client API, from a loopback address of the
// test's choosing (127.0.0.2 and up stand for other machines), that can cut
// its connection with a reset at any point, as a caller's lost network does.
#pragma once

#include <string>
#include <string_view>

struct ssh_session_struct;
struct ssh_channel_struct;

namespace ttest {

class SshCaller {
 public:
  // Connected (TCP only) to 127.0.0.1:port from the address given; preamble
  // goes first, before the SSH protocol (a proxy's header). receive_buffer >
  // 0 makes the socket's receive buffer about that small, so that a caller
  // who stops reading stops the board's writes soon.
  explicit SshCaller(int port, const std::string& from = "127.0.0.1",
                     const std::string& preamble = {}, int receive_buffer = 0);
  ~SshCaller();
  SshCaller(const SshCaller&) = delete;
  SshCaller& operator=(const SshCaller&) = delete;

  // The key exchange, the password, a pty and a shell; false when any of them
  // failed (the reason in error()).
  bool log_on(const std::string& user, const std::string& password);
  // Writes all of bytes to the channel as its window allows; false when the
  // connection failed first.
  bool type(std::string_view bytes);
  // Waits until what the board sent on the channel holds text.
  bool wait_for(const std::string& text);
  // Reads until the board ends the connection; false at the deadline.
  bool wait_closed();
  // Ends the connection with a TCP reset, whatever is unsent or unread.
  void reset();
  const std::string& error() const { return error_; }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  ssh_session_struct* session_ = nullptr;
  ssh_channel_struct* channel_ = nullptr;
  std::string error_;
  std::string received_;
};

}  // namespace ttest
