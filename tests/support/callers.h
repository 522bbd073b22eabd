// Callers that read the board's bytes when the test says so: over SSH with
// libssh's client API (a pty of a given size) and over the page's WebSocket
// (its subprotocol, its binary frames and its window size message), each on
// a socket whose receive buffer may be made small, so that a caller who
// pauses stops the board's writes as a slow reader on a slow line does.
#pragma once

#include <string>

struct ssh_session_struct;
struct ssh_channel_struct;

namespace ttest {

// What a caller was sent so far, and waits on it.
class Received {
 public:
  virtual ~Received() = default;
  // Reads what arrives within wait_ms; false once the board has closed.
  virtual bool read_some(int wait_ms) = 0;
  // Waits until what arrived (from from on) holds text; false at the deadline.
  bool wait_for(const std::string& text, size_t from = 0);
  const std::string& received() const { return received_; }

 protected:
  std::string received_;
};

// A connected loopback socket from 127.0.0.1 to port; receive_buffer > 0
// makes its receive buffer about that small (set before connecting, so that
// the window the kernel offers is small from the start).
int connect_loopback(int port, int receive_buffer);

class SshCaller final : public Received {
 public:
  // Logged on as user with password, a pty of width x height of TERM
  // xterm-256color, a shell opened. Throws when any step fails.
  SshCaller(int port, const std::string& user, const std::string& password, int width, int height,
            int receive_buffer = 0);
  ~SshCaller() override;
  SshCaller(const SshCaller&) = delete;
  SshCaller& operator=(const SshCaller&) = delete;
  bool read_some(int wait_ms) override;
  void type(const std::string& keys);
  void resize(int width, int height);

 private:
  ssh_session_struct* session_ = nullptr;
  ssh_channel_struct* channel_ = nullptr;
};

class WebCaller final : public Received {
 public:
  // The session's upgrade made as the page makes it, and its window size told.
  WebCaller(int port, int width, int height, int receive_buffer = 0);
  ~WebCaller() override;
  WebCaller(const WebCaller&) = delete;
  WebCaller& operator=(const WebCaller&) = delete;
  // The payloads of the binary frames that arrived, in order.
  bool read_some(int wait_ms) override;
  void type(const std::string& keys);
  void resize(int width, int height);

 private:
  void frame(unsigned char opcode, const std::string& payload);
  int fd_ = -1;
  bool closed_ = false;
  std::string wire_;  // frames not yet whole
};

}  // namespace ttest
