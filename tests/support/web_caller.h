// A caller on the page's WebSocket (its subprotocol, its binary frames and
// its window size message), over ws:// or wss://, that reads the board's
// bytes when the test says so, on a socket whose receive buffer may be made
// small, so that a caller who pauses stops the board's writes as a slow
// reader on a slow line does.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace ttest {

// A self-signed certificate for 127.0.0.1 and its key, made with openssl in
// dir as cert.pem and key.pem (the key its owner's only), for a board that
// serves wss://; false when openssl could not make them.
bool make_web_certificate(const std::string& dir);

class WebCaller {
 public:
  // The session's upgrade made as the page makes it, and its window size
  // told; receive_buffer > 0 makes the socket's receive buffer about that
  // small (set before connecting, so that the window the kernel offers is
  // small from the start). With tls_cert (a PEM file), the session is over
  // TLS and the board must show exactly that certificate, valid for
  // 127.0.0.1. Throws when the board does not take it, or is not the board
  // the certificate names.
  WebCaller(int port, int width, int height, int receive_buffer = 0,
            const std::string& tls_cert = "");
  ~WebCaller();
  WebCaller(const WebCaller&) = delete;
  WebCaller& operator=(const WebCaller&) = delete;
  // The payloads of the binary frames that arrive within wait_ms, at most
  // at_most bytes of the wire read, appended to received(); false once the
  // board has closed.
  bool read_some(int wait_ms, size_t at_most = 16384);
  // Waits until what arrived (from from on) holds text; false at the deadline.
  bool wait_for(const std::string& text, size_t from = 0);
  // Reads until the board closes the session; false at the deadline.
  bool wait_closed();
  const std::string& received() const { return received_; }
  void type(const std::string& keys);
  void resize(int width, int height);

 private:
  struct TlsFree {
    void operator()(SSL* ssl) const;
    void operator()(SSL_CTX* ctx) const;
  };
  void start_tls(const std::string& cert);
  // The wire's bytes both ways, through TLS when there is one.
  void put(const std::string& bytes);
  // Up to n bytes: how many, 0 once the board has closed, -1 for none yet.
  long take(char* buffer, size_t n);
  bool readable(int wait_ms) const;
  void frame(unsigned char opcode, const std::string& payload);
  int fd_ = -1;
  std::unique_ptr<SSL_CTX, TlsFree> tls_context_;
  std::unique_ptr<SSL, TlsFree> tls_;
  bool closed_ = false;
  std::string wire_;  // frames not yet whole
  std::string received_;
};

}  // namespace ttest
