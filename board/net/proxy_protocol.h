// The header a proxy in front of the board (HAProxy, nginx's stream module,
// stunnel, ...) puts first on each connection to say whom it forwards: the
// PROXY protocol, version 1 (a text line) or 2 (binary). Only a proxy the
// operator names (--trust-proxy) is believed; the board reads the header
// before anything else of the connection.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace board {

// The longest header of either version the board takes: a version 1 line is
// at most 107 bytes, and a version 2 header's addresses and extensions are
// bounded here (the proxies' own TLVs are skipped).
inline constexpr size_t max_proxy_header = 16 + 512;

struct ProxyHeader {
  enum class State { incomplete, done, broken } state = State::incomplete;
  size_t length = 0;  // bytes of the header, when done
  std::optional<std::string>
      peer;           // ADDR:PORT or [ADDR]:PORT; none: the proxy's own (LOCAL, UNKNOWN)
  std::string why;    // when broken
  size_t needed = 1;  // when incomplete: bytes still to come, at least
};

// The header at the start of bytes (all that has arrived so far).
ProxyHeader parse_proxy_header(std::string_view bytes);

}  // namespace board
