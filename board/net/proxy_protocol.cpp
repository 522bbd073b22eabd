// The PROXY protocol header (version 1 or 2) read from a trusted proxy's connection.
#include "board/net/proxy_protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "board/core/endpoint.h"

namespace board {

namespace {

// The length is spelled out because the fifth byte is zero: a view made from the literal alone
// would stop there.
constexpr std::string_view v2_signature("\r\n\r\n\0\r\nQUIT\n", 12);

ProxyHeader broken(std::string why) {
  ProxyHeader h;
  h.state = ProxyHeader::State::broken;
  h.why = std::move(why);
  return h;
}

// "1.2.3.4" or "2001:db8::1" of the family the header names, and a port, as
// the board writes a peer.
Result<std::string> peer_text(bool v6, const std::string& address, long port) {
  Result<Endpoint> e = Endpoint::parse_address(address);
  // Ports are range-checked here, before the cast to 16 bits could wrap them.
  if (!e || e->v6() != v6 || port < 0 || port > 65535) return Error{"not a source address"};
  return e->with_port(static_cast<uint16_t>(port)).text();
}

ProxyHeader version_1(std::string_view bytes) {
  const size_t end = bytes.find("\r\n");
  // A text line shows its length only by its CRLF, so until that comes the answer is incomplete,
  // with needed at its default of 1.
  if (end == std::string_view::npos) {
    if (bytes.size() >= 107) return broken("a PROXY line longer than 107 bytes");
    return {};
  }
  // end is the offset of the CR, so 2 counts the CRLF: a CR at 105 makes 107 bytes and passes, one
  // at 106 does not.
  if (end + 2 > 107) return broken("a PROXY line longer than 107 bytes");
  // PROXY TCP4|TCP6 SRC DST SPORT DPORT, or PROXY UNKNOWN ...
  std::string words[6];
  size_t n = 0;
  for (size_t at = 0; at < end && n < 6;) {
    // The last word has no space after it, and a space found beyond the line belongs to later
    // bytes; both are cut to end.
    const size_t space = std::min(bytes.find(' ', at), end);
    words[n++] = std::string(bytes.substr(at, space - at));
    at = space + 1;
  }
  ProxyHeader h;
  h.state = ProxyHeader::State::done;
  h.length = end + 2;
  // Taken before the word count, since UNKNOWN may stand without addresses. peer stays unset, but
  // length still covers the line.
  if (n >= 2 && words[1] == "UNKNOWN") return h;
  if (n != 6 || (words[1] != "TCP4" && words[1] != "TCP6")) {
    return broken("a PROXY line that is not PROXY TCP4|TCP6 SRC DST SPORT DPORT");
  }
  char* stop = nullptr;
  const long port = std::strtol(words[4].c_str(), &stop, 10);
  // strtol stops at the terminator of an empty word too, so emptiness needs its own test.
  if (words[4].empty() || *stop != '\0') return broken("a PROXY line with a bad source port");
  Result<std::string> peer = peer_text(words[1] == "TCP6", words[2], port);
  if (!peer) return broken("a PROXY line with a bad source address");
  h.peer = std::move(*peer);
  return h;
}

// Incomplete, needing at least n more bytes.
ProxyHeader more(size_t n) {
  ProxyHeader h;
  h.needed = n;
  return h;
}

ProxyHeader version_2(std::string_view bytes) {
  if (bytes.size() < 16) return more(16 - bytes.size());
  const auto b = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  // Bytes 14 and 15 hold, high byte first, what follows the fixed 16: 0x00 0x0c gives 28 in all.
  const size_t length = 16 + ((static_cast<size_t>(b(14)) << 8) | b(15));
  if ((b(12) >> 4) != 2) return broken("a PROXY header of an unknown version");
  // Refused on the declared length, before waiting for bytes that would be too many.
  if (length > max_proxy_header) return broken("a PROXY header too long");
  if (bytes.size() < length) return more(length - bytes.size());
  ProxyHeader h;
  h.state = ProxyHeader::State::done;
  h.length = length;
  const uint8_t command = b(12) & 0x0f;
  if (command == 0) return h;  // LOCAL: the proxy's own connection
  if (command != 1) return broken("a PROXY header with an unknown command");
  const uint8_t family = b(13);
  char text[INET6_ADDRSTRLEN] = "";
  Result<std::string> peer = Error{"no source address"};
  // Two 4-byte addresses, then two 2-byte ports: the source port is at 16 + 8 = 24. Extensions may
  // make length greater.
  if (family == 0x11 && length >= 16 + 12) {  // TCP over IPv4
    inet_ntop(AF_INET, bytes.data() + 16, text, sizeof text);
    peer = peer_text(false, text, (b(24) << 8) | b(25));
  } else if (family == 0x21 && length >= 16 + 36) {  // TCP over IPv6
    // With 16-byte addresses the source port moves to 16 + 32 = 48.
    inet_ntop(AF_INET6, bytes.data() + 16, text, sizeof text);
    peer = peer_text(true, text, (b(48) << 8) | b(49));
  } else if ((family & 0xf0) == 0) {  // UNSPEC: as LOCAL
    return h;
  } else {
    return broken("a PROXY header of a kind the board does not serve");
  }
  if (!peer) return broken("a PROXY header with a bad source address");
  h.peer = std::move(*peer);
  return h;
}

}  // namespace

ProxyHeader parse_proxy_header(std::string_view bytes) {
  const std::string_view v1 = "PROXY ";
  if (bytes.size() < v1.size() && v1.substr(0, bytes.size()) == bytes &&
      v2_signature.substr(0, bytes.size()) != bytes) {
    return {};
  }
  if (bytes.substr(0, v1.size()) == v1) return version_1(bytes);
  // Only the bytes that have arrived are compared, so part of a signature goes on to version_2,
  // which asks for the rest.
  const size_t n = std::min(bytes.size(), v2_signature.size());
  if (bytes.substr(0, n) != v2_signature.substr(0, n)) {
    return broken("no PROXY header from a proxy named by --trust-proxy");
  }
  return version_2(bytes);
}

}  // namespace board
