/*
 * Speaks the client's side of a WebSocket, over a plain or a TLS socket, to reach the board's
 * terminal as a browser does. The constructor connects, shakes hands over TLS when given a
 * certificate, asks for the upgrade and sends the first window size. put and take hide whether TLS
 * is on; raw bytes gather in wire_, and read_some cuts whole frames out of it and appends their
 * terminal bytes to received_, which wait_for searches. Nothing is read in the background:
 * received_ grows only while read_some runs, and once closed_ is set no more is read.
 */
#include "support/web_caller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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
    // The size has to be set before connect, since TCP settles its window scaling in the
    // handshake.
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

// OpenSSL's last errors, for a failure's message.
std::string tls_errors() {
  std::string text;
  // Each call takes one entry off this thread's error queue, so the queue is empty afterwards.
  while (const unsigned long e = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(e, line, sizeof line);
    text += std::string(text.empty() ? "" : "; ") + line;
  }
  return text;
}

// A write to a socket the board has closed fails with EPIPE, as a send with
// MSG_NOSIGNAL does, rather than killing the test: OpenSSL writes with
// write(2), so SIGPIPE is held on this thread meanwhile and one it raised
// taken back.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Noted before blocking, so that the destructor can tell a SIGPIPE raised meanwhile from one
    // that was already waiting.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigpipe() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      // Taken back while the signal is still blocked; restoring the mask first would deliver it.
      // The zero timeout keeps this from waiting.
      sigtimedwait(&pipe_, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

}  // namespace

bool make_web_certificate(const std::string& dir) {
  // The address stands in subjectAltName because start_tls checks an IP address, which OpenSSL
  // looks for there and not in the CN. -nodes leaves the key without a passphrase, so nothing
  // prompts for one. dir goes into the shell command unquoted, so it must hold no spaces or shell
  // characters.
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
      "-nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

void WebCaller::TlsFree::operator()(SSL* ssl) const { SSL_free(ssl); }
void WebCaller::TlsFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

WebCaller::WebCaller(int port, int width, int height, int receive_buffer,
                     const std::string& tls_cert) {
  fd_ = connect_loopback(port, receive_buffer);
  try {
    if (!tls_cert.empty()) start_tls(tls_cert);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string origin = (tls_ ? "https://" : "http://") + host;
    put("GET /session HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: board\r\n\r\n");
    const auto end = Clock::now() + deadline;
    size_t head = std::string::npos;
    while ((head = wire_.find("\r\n\r\n")) == std::string::npos) {
      char buffer[4096];
      // Here -1 stands for nothing yet, whether the socket was quiet or TLS had no whole record,
      // and the loop goes on; 0 means the connection ended.
      const long n = readable(50) ? take(buffer, sizeof buffer) : -1;
      if (n == 0 || Clock::now() >= end) {
        throw std::runtime_error("no answer to the upgrade: " + wire_);
      }
      if (n > 0) wire_.append(buffer, static_cast<size_t>(n));
    }
    // rfind from position 0 can match only at the start, which makes this a test of the prefix.
    if (wire_.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("upgrade refused: " + wire_);
    // Dropping the head and its blank line leaves wire_ beginning at a frame's first byte, as
    // read_some needs.
    wire_.erase(0, head + 4);
    resize(width, height);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the TLS session and the socket are
    // released here.
    tls_.reset();
    close(fd_);
    throw;
  }
}

WebCaller::~WebCaller() {
  // The TLS session goes first, while its descriptor is still open. SSL_set_fd does not hand over
  // ownership, so closing fd_ is left to this class.
  tls_.reset();
  close(fd_);
}

// The board's certificate is checked as a browser checks it (a chain to a
// certificate trusted, valid now, for the address called), with the test's
// own certificate the one trusted, and must then be that very certificate.
void WebCaller::start_tls(const std::string& cert) {
  FILE* file = std::fopen(cert.c_str(), "r");
  if (file == nullptr) throw std::runtime_error("cannot read " + cert);
  std::unique_ptr<X509, decltype(&X509_free)> pinned(PEM_read_X509(file, nullptr, nullptr, nullptr),
                                                     &X509_free);
  std::fclose(file);
  if (!pinned) throw std::runtime_error(cert + ": not a PEM certificate");
  tls_context_.reset(SSL_CTX_new(TLS_client_method()));
  if (!tls_context_ ||
      X509_STORE_add_cert(SSL_CTX_get_cert_store(tls_context_.get()), pinned.get()) != 1) {
    throw std::runtime_error("cannot set up TLS: " + tls_errors());
  }
  SSL_CTX_set_verify(tls_context_.get(), SSL_VERIFY_PEER, nullptr);
  tls_.reset(SSL_new(tls_context_.get()));
  if (!tls_ || SSL_set_fd(tls_.get(), fd_) != 1 ||
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls_.get()), "127.0.0.1") != 1) {
    throw std::runtime_error("cannot set up TLS: " + tls_errors());
  }
  // The socket blocks: its reads and writes are bounded instead.
  const timeval bound{static_cast<time_t>(deadline.count()), 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  const NoSigpipe quiet;
  if (SSL_connect(tls_.get()) != 1) {
    // Tells why the certificate was refused; when the handshake failed for another reason, the
    // queued errors after it say more.
    const long verified = SSL_get_verify_result(tls_.get());
    throw std::runtime_error(
        "TLS refused: " + std::string(X509_verify_cert_error_string(verified)) + " " +
        tls_errors());
  }
  std::unique_ptr<X509, decltype(&X509_free)> shown(SSL_get1_peer_certificate(tls_.get()),
                                                    &X509_free);
  if (!shown || X509_cmp(shown.get(), pinned.get()) != 0) {
    throw std::runtime_error("the board showed another certificate than " + cert);
  }
}

void WebCaller::put(const std::string& bytes) {
  if (tls_) {
    const NoSigpipe quiet;
    // Partial writes are not enabled, so a successful SSL_write has taken all the bytes and
    // another result is a failure.
    if (SSL_write(tls_.get(), bytes.data(), static_cast<int>(bytes.size())) !=
        static_cast<int>(bytes.size())) {
      // Errors left on this thread's queue would mislead a later SSL_get_error.
      ERR_clear_error();
      throw std::runtime_error("cannot send to the board over TLS");
    }
    return;
  }
  if (send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("cannot send to the board");
  }
}

bool WebCaller::readable(int wait_ms) const {
  // What TLS has read and not yet given out is not on the socket.
  if (tls_ && SSL_has_pending(tls_.get()) == 1) return true;
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, wait_ms) > 0;
}

// Returns the number of bytes read, 0 when the connection has closed or failed, and -1 when
// nothing is there yet and the caller may try again.
long WebCaller::take(char* buffer, size_t n) {
  if (!tls_) {
    const ssize_t got = recv(fd_, buffer, n, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return -1;
    return got < 0 ? 0 : got;
  }
  size_t got = 0;
  if (SSL_read_ex(tls_.get(), buffer, n, &got) == 1) return static_cast<long>(got);
  // Asked before the queue is cleared, since SSL_get_error looks at it. A read that ran into the
  // socket's receive timeout comes out as WANT_READ, hence -1.
  const int why = SSL_get_error(tls_.get(), 0);
  ERR_clear_error();
  return why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE ? -1 : 0;
}

bool WebCaller::wait_for(const std::string& text, size_t from) {
  const auto end = Clock::now() + deadline;
  while (received_.find(text, from) == std::string::npos) {
    // read_some may return false in the very call that brought the last bytes, so the text is
    // looked for once more before giving up.
    if (Clock::now() >= end || !read_some(50))
      return received_.find(text, from) != std::string::npos;
  }
  return true;
}

bool WebCaller::wait_closed() {
  const auto end = Clock::now() + deadline;
  while (Clock::now() < end) {
    if (!read_some(50)) return true;
  }
  return false;
}

// One masked frame, as a browser sends it.
void WebCaller::frame(unsigned char opcode, const std::string& payload) {
  std::string f;
  // 0x80 marks the final fragment here and a masked payload in the next byte. Three keys typed
  // give 0x82 0x83; 300 bytes give 0x82 0xfe 0x01 0x2c. Two length bytes reach 65535, so a payload
  // must not be longer.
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
  // The receiver undoes this with the same XOR, so any four bytes would serve as the mask.
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  put(f);
}

void WebCaller::type(const std::string& keys) { frame(0x2, keys); }

void WebCaller::resize(int width, int height) {
  frame(0x1, "{\"cols\":" + std::to_string(width) + ",\"rows\":" + std::to_string(height) + "}");
}

bool WebCaller::read_some(int wait_ms, size_t at_most) {
  if (closed_) return false;
  if (readable(wait_ms)) {
    char buffer[16384];
    // at_most lets a caller drain the socket in small steps. It must be above 0: a plain recv of 0
    // bytes returns 0, which would be taken for a close.
    const long n = take(buffer, std::min(sizeof buffer, at_most));
    if (n == 0) closed_ = true;
    if (n > 0) wire_.append(buffer, static_cast<size_t>(n));
  }
  // Whole frames out of what came (the upgrade's answer may have brought
  // some): a binary frame's (or its continuation's) payload is the
  // terminal's bytes; a close ends the session.
  while (wire_.size() >= 2) {
    const auto byte = [this](size_t i) { return static_cast<unsigned char>(wire_[i]); };
    uint64_t length = byte(1) & 0x7f;
    size_t at = 2;
    // 126 and 127 are no lengths but say that 2 or 8 bytes of length follow, high byte first. With
    // 0x82 0x7e 0x01 0x2c the length is 256 + 44 = 300, and the payload begins at 4. No mask is
    // skipped, as a server's frames carry none.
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
    // A frame still incomplete stays in wire_ until a later read brings the rest.
    if (wire_.size() < at + length) break;
    const unsigned opcode = byte(0) & 0x0f;
    if (opcode == 0x2 || opcode == 0x0) received_.append(wire_, at, length);
    if (opcode == 0x8) closed_ = true;
    // Frames of other kinds, such as text or a ping, are dropped here without an answer.
    wire_.erase(0, at + length);
  }
  return !closed_;
}

}  // namespace ttest
