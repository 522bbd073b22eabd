// A caller on the page's WebSocket (its subprotocol, its binary frames and
// its window size message) that reads the board's bytes when the test says
// so, on a socket whose receive buffer may be made small, so that a caller
// who pauses stops the board's writes as a slow reader on a slow line does.
#pragma once

#include <string>

namespace ttest {

class WebCaller {
 public:
  // The session's upgrade made as the page makes it, and its window size
  // told; receive_buffer > 0 makes the socket's receive buffer about that
  // small (set before connecting, so that the window the kernel offers is
  // small from the start). Throws when the board does not take it.
  WebCaller(int port, int width, int height, int receive_buffer = 0);
  ~WebCaller();
  WebCaller(const WebCaller&) = delete;
  WebCaller& operator=(const WebCaller&) = delete;
  // The payloads of the binary frames that arrive within wait_ms, appended
  // to received(); false once the board has closed.
  bool read_some(int wait_ms);
  // Waits until what arrived (from from on) holds text; false at the deadline.
  bool wait_for(const std::string& text, size_t from = 0);
  const std::string& received() const { return received_; }
  void type(const std::string& keys);
  void resize(int width, int height);

 private:
  void frame(unsigned char opcode, const std::string& payload);
  int fd_ = -1;
  bool closed_ = false;
  std::string wire_;  // frames not yet whole
  std::string received_;
};

}  // namespace ttest
