#include "support/web_caller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "support/process.h"

namespace ttest {

namespace {

using Clock = std::chrono::steady_clock;

// A connected loopback socket from 127.0.0.1 to port, its receive buffer
// made small when asked.
int connect_loopback(int port, int receive_buffer) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no socket");
  if (receive_buffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    throw std::runtime_error("cannot connect to the board");
  }
  return fd;
}

}  // namespace

WebCaller::WebCaller(int port, int width, int height, int receive_buffer) {
  fd_ = connect_loopback(port, receive_buffer);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string upgrade = "GET /session HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" +
                              host +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: board\r\n\r\n";
  if (send(fd_, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(upgrade.size())) {
    close(fd_);
    throw std::runtime_error("cannot send the upgrade");
  }
  const auto end = Clock::now() + deadline;
  size_t head = std::string::npos;
  while ((head = wire_.find("\r\n\r\n")) == std::string::npos) {
    pollfd p{fd_, POLLIN, 0};
    char buffer[4096];
    const ssize_t n = poll(&p, 1, 50) > 0 ? recv(fd_, buffer, sizeof buffer, 0) : -1;
    if (n == 0 || Clock::now() >= end) {
      close(fd_);
      throw std::runtime_error("no answer to the upgrade: " + wire_);
    }
    if (n > 0) wire_.append(buffer, static_cast<size_t>(n));
  }
  if (wire_.rfind("HTTP/1.1 101", 0) != 0) {
    close(fd_);
    throw std::runtime_error("upgrade refused: " + wire_);
  }
  wire_.erase(0, head + 4);
  resize(width, height);
}

WebCaller::~WebCaller() { close(fd_); }

bool WebCaller::wait_for(const std::string& text, size_t from) {
  const auto end = Clock::now() + deadline;
  while (received_.find(text, from) == std::string::npos) {
    if (Clock::now() >= end || !read_some(50))
      return received_.find(text, from) != std::string::npos;
  }
  return true;
}

// One masked frame, as a browser sends it.
void WebCaller::frame(unsigned char opcode, const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  const size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  }
  const char mask[4] = {0x5a, 0x13, 0x77, 0x21};
  f.append(mask, 4);
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  if (send(fd_, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) {
    throw std::runtime_error("cannot send a frame");
  }
}

void WebCaller::type(const std::string& keys) { frame(0x2, keys); }

void WebCaller::resize(int width, int height) {
  frame(0x1, "{\"cols\":" + std::to_string(width) + ",\"rows\":" + std::to_string(height) + "}");
}

bool WebCaller::read_some(int wait_ms) {
  if (closed_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, wait_ms) > 0) {
    char buffer[16384];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) closed_ = true;
    if (n > 0) wire_.append(buffer, static_cast<size_t>(n));
  }
  // Whole frames out of what came (the upgrade's answer may have brought
  // some): a binary frame's (or its continuation's) payload is the
  // terminal's bytes; a close ends the session.
  while (wire_.size() >= 2) {
    const auto byte = [this](size_t i) { return static_cast<unsigned char>(wire_[i]); };
    uint64_t length = byte(1) & 0x7f;
    size_t at = 2;
    if (length == 126) {
      if (wire_.size() < 4) break;
      length = (uint64_t{byte(2)} << 8) | byte(3);
      at = 4;
    } else if (length == 127) {
      if (wire_.size() < 10) break;
      length = 0;
      for (size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
      at = 10;
    }
    if (wire_.size() < at + length) break;
    const unsigned opcode = byte(0) & 0x0f;
    if (opcode == 0x2 || opcode == 0x0) received_.append(wire_, at, length);
    if (opcode == 0x8) closed_ = true;
    wire_.erase(0, at + length);
  }
  return !closed_;
}

}  // namespace ttest
