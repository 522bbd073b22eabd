// Socket addresses read from text and from the system, written back, and reduced to a source.
#include "board/core/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace board {

namespace {

// Converts socket addresses between text, the system's structures and one 16-byte form. An IPv4
// address is stored behind this prefix, so comparisons such as within and source handle both
// families on the same bytes. A separate flag, v6_, remembers how the address was written and
// decides the notation and the socket family on the way out.
constexpr std::array<uint8_t, 12> v4_mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

Result<Endpoint> Endpoint::parse_address(std::string_view address) {
  // INET6_ADDRSTRLEN counts the final NUL, so at most 45 characters pass.
  if (address.size() >= INET6_ADDRSTRLEN) return Error{"not a numeric address"};
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(address);
  Endpoint e;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::copy(v4_mapped.begin(), v4_mapped.end(), e.bytes_.begin());
    std::memcpy(e.bytes_.data() + 12, &v4, 4);
    return e;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return Error{"not a numeric address"};
  std::memcpy(e.bytes_.data(), &v6, 16);
  e.v6_ = true;
  return e;
}

Result<Endpoint> Endpoint::parse(std::string_view text) {
  // The last colon, since an IPv6 address has its own: "[::1]:23" splits into "[::1]" and "23".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error{"not ADDR:PORT"};
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  long number = -1;
  // from_chars would take a minus sign, so only digits are let through. The empty port is tested
  // apart because all_of is true of an empty range.
  const bool digits = !port.empty() && std::all_of(port.begin(), port.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
  if (digits && std::from_chars(port.data(), port.data() + port.size(), number).ec != std::errc()) {
    // A number too large for a long fails here and is then refused by the range check.
    number = -1;
  }
  if (number < 0 || number > 65535) return Error{"not a port from 0 to 65535"};
  Result<Endpoint> e = parse_address(host);
  // An IPv6 address is bracketed, so that its last group is not taken for
  // the port; an IPv4 one is not.
  if (!e || e->v6_ != bracketed) return Error{"not a numeric address ([ADDR] for IPv6)"};
  e->port_ = static_cast<uint16_t>(number);
  return e;
}

// Any family other than AF_INET is read as IPv6, so the caller must pass one of the two. The port
// is turned to host order here and back in socket_address.
Endpoint Endpoint::of(const sockaddr_storage& address) {
  Endpoint e;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    std::copy(v4_mapped.begin(), v4_mapped.end(), e.bytes_.begin());
    std::memcpy(e.bytes_.data() + 12, &v4.sin_addr, 4);
    e.port_ = ntohs(v4.sin_port);
    return e;
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  std::memcpy(e.bytes_.data(), &v6.sin6_addr, 16);
  e.port_ = ntohs(v6.sin6_port);
  e.v6_ = true;
  return e;
}

std::string Endpoint::address() const {
  char text[INET6_ADDRSTRLEN] = "";
  if (v6_) {
    inet_ntop(AF_INET6, bytes_.data(), text, sizeof text);
  } else {
    inet_ntop(AF_INET, bytes_.data() + 12, text, sizeof text);
  }
  return text;
}

std::string Endpoint::text() const {
  std::string text = v6_ ? "[" + address() + "]" : address();
  text += ':';
  text += std::to_string(port_);
  return text;
}

bool Endpoint::is_v4() const {
  // Looks at the bytes, not at v6_, so a mapped address written as IPv6 counts as IPv4.
  return std::equal(v4_mapped.begin(), v4_mapped.end(), bytes_.begin());
}

std::string Endpoint::source() const {
  Endpoint host = *this;
  if (is_v4()) {
    host.v6_ = false;
    return host.address();
  }
  // One machine is given a whole /64: counted as one source.
  std::fill(host.bytes_.begin() + 8, host.bytes_.end(), 0);
  return host.address() + "/64";
}

bool Endpoint::within(const Endpoint& network, int bits) const {
  for (size_t i = 0; i < bytes_.size() && bits > 0; ++i, bits -= 8) {
    // A whole byte is compared while 8 or more bits remain, then only the top ones. With bits at
    // 100, twelve bytes match in full and the thirteenth under 0xf0. Zero bits match every
    // address, and port and notation play no part.
    const int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((bytes_[i] & mask) != (network.bytes_[i] & mask)) return false;
  }
  return true;
}

sockaddr_storage Endpoint::socket_address() const {
  sockaddr_storage storage{};
  // The family follows the notation, so a mapped address written as IPv6 yields an AF_INET6 socket
  // address.
  if (v6_) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    std::memcpy(&v6.sin6_addr, bytes_.data(), 16);
    v6.sin6_port = htons(port_);
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, bytes_.data() + 12, 4);
    v4.sin_port = htons(port_);
  }
  return storage;
}

}  // namespace board
