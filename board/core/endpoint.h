// A socket address as the board writes it (ADDR:PORT, [ADDR]:PORT for IPv6):
// read from text or from the system, written back, and reduced to the
// source the logon throttle counts.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "board/core/error.h"

namespace board {

class Endpoint {
 public:
  // "ADDR:PORT" or "[ADDR]:PORT": a numeric IPv4 address, or an IPv6 one in
  // brackets, and a port from 0 to 65535. The error says what is wrong, not
  // which flag or field held the text.
  static Result<Endpoint> parse(std::string_view text);
  // A numeric address alone (IPv6 without brackets), with port 0.
  static Result<Endpoint> parse_address(std::string_view address);
  // What the system gave (AF_INET or AF_INET6).
  static Endpoint of(const sockaddr_storage& address);

  std::string text() const;     // ADDR:PORT, [ADDR]:PORT for IPv6
  std::string address() const;  // without the port and the brackets
  uint16_t port() const { return port_; }
  Endpoint with_port(uint16_t port) const {
    Endpoint e = *this;
    e.port_ = port;
    return e;
  }
  // Written as IPv6, an IPv4-mapped address included.
  bool v6() const { return v6_; }
  // An IPv4 address, written either way ("10.0.0.1", "::ffff:10.0.0.1").
  bool is_v4() const;
  // What the logon throttle counts failures under: an IPv4 address alone
  // (its /32, written without the suffix), an IPv6 one as its /64
  // ("2001:db8:1:2::/64").
  std::string source() const;
  // Whether the first bits bits of the address are those of network's, an
  // IPv4 address taken as IPv4-mapped IPv6 (so its /24 is 96 + 24 bits).
  bool within(const Endpoint& network, int bits) const;
  sockaddr_storage socket_address() const;

 private:
  std::array<uint8_t, 16> bytes_{};  // an IPv4 address as IPv4-mapped IPv6
  uint16_t port_ = 0;
  bool v6_ = false;
};

}  // namespace board
