// The PROXY protocol header a trusted proxy sends first, in both versions.
#include "board/net/proxy_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using board::parse_proxy_header;
using State = board::ProxyHeader::State;

// The length is given because the fifth byte is a NUL: built from the bare literal, the string
// would end after four bytes.
const std::string v2_signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: command and family bytes, then the addresses.
std::string v2(char command, char family, const std::string& addresses) {
  std::string h = v2_signature;
  h += command;
  h += family;
  // The length goes high byte first and counts the addresses alone: 12 bytes give 0x00 0x0c, so
  // the whole header is 16 + 12 = 28.
  h += static_cast<char>(addresses.size() >> 8);
  h += static_cast<char>(addresses.size() & 0xff);
  return h + addresses;
}

TEST(ProxyHeader, ReadsBothVersionsAndRefusesWhatIsNoHeader) {
  // Source address, destination address, then the two ports, high byte first: 0x15b3 is 5555 and
  // 0x0913 is 2323. The explicit 12 keeps the NULs inside.
  const std::string v4_addresses("\xc0\x00\x02\x07\x7f\x00\x00\x01\x15\xb3\x09\x13", 12);
  // Two addresses of 16 bytes, then two ports of 2. The source becomes 2001:db8::1 and its port,
  // at bytes 32 and 33, 0x01bb or 443; the destination stays zero.
  std::string v6_addresses(36, '\0');
  v6_addresses[0] = '\x20';
  v6_addresses[1] = '\x01';
  v6_addresses[2] = '\x0d';
  v6_addresses[3] = '\xb8';
  v6_addresses[15] = '\x01';
  v6_addresses[32] = '\x01';
  v6_addresses[33] = '\xbb';
  struct Case {
    const char* what;
    std::string bytes;
    State state;
    // Counts the header alone, with a version 1 line's CRLF but without the caller's bytes that
    // follow; compared only for rows that are done.
    size_t length;
    std::string peer;  // empty: none (the proxy's own)
  };
  const std::string line = "PROXY TCP4 192.0.2.7 127.0.0.1 5555 2323\r\n";
  const Case cases[] = {
      {"v1 TCP4, the caller's bytes after it", line + "alice\r\n", State::done, line.size(),
       "192.0.2.7:5555"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::1 ::1 443 2323\r\n", State::done, 37, "[2001:db8::1]:443"},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", State::done, 15, ""},
      {"v1 cut short", "PROXY TCP4 192.0.2.7 127.0", State::incomplete, 0, ""},
      {"the first bytes only", "PRO", State::incomplete, 0, ""},
      {"v1 with a name for an address", "PROXY TCP4 example.org 127.0.0.1 1 2\r\n", State::broken,
       0, ""},
      {"v1 with a port out of range", "PROXY TCP4 192.0.2.7 127.0.0.1 70000 2\r\n", State::broken,
       0, ""},
      {"v1 without its end", "PROXY TCP4 " + std::string(120, '1'), State::broken, 0, ""},
      {"v2 TCP over IPv4", v2('\x21', '\x11', v4_addresses) + "SSH-2.0-x\r\n", State::done, 28,
       "192.0.2.7:5555"},
      {"v2 TCP over IPv6", v2('\x21', '\x21', v6_addresses), State::done, 52, "[2001:db8::1]:443"},
      {"v2 LOCAL", v2('\x20', '\x00', ""), State::done, 16, ""},
      {"v2 cut short", v2('\x21', '\x11', v4_addresses).substr(0, 20), State::incomplete, 0, ""},
      {"v2 of another version", v2('\x31', '\x11', v4_addresses), State::broken, 0, ""},
      {"v2 over UDP", v2('\x21', '\x12', v4_addresses), State::broken, 0, ""},
      {"a caller's own bytes", "alice\r\n", State::broken, 0, ""},
      {"an SSH client's version", "SSH-2.0-OpenSSH_9.2\r\n", State::broken, 0, ""},
  };
  for (const Case& c : cases) {
    const board::ProxyHeader h = parse_proxy_header(c.bytes);
    EXPECT_EQ(h.state, c.state) << c.what << ": " << h.why;
    if (c.state != State::done) continue;
    EXPECT_EQ(h.length, c.length) << c.what;
    // A header without a peer compares as the empty string, as the UNKNOWN and LOCAL rows expect.
    EXPECT_EQ(h.peer.value_or(""), c.peer) << c.what;
  }
}

TEST(ProxyHeader, AnIncompleteHeaderTellsHowMuchMoreItNeedsAtLeast) {
  const std::string whole = v2('\x21', '\x11', std::string(12, '\x01'));
  // The fixed part is 16 bytes, so 10 leave 6; once the length is readable, the goal becomes all
  // 28, and 20 leave 8.
  EXPECT_EQ(parse_proxy_header(whole.substr(0, 10)).needed, 6u) << "to the length";
  EXPECT_EQ(parse_proxy_header(whole.substr(0, 20)).needed, 8u) << "to the end";
  EXPECT_EQ(parse_proxy_header("PROXY TCP4").needed, 1u) << "a line: a byte at a time";
  // Taken as it tells, the header is never read past.
  std::string taken;
  // Starts from nothing. Each incomplete answer must ask for at least one byte, or taken would
  // stop growing and the loop never end.
  while (parse_proxy_header(taken).state == State::incomplete) {
    taken += whole.substr(taken.size(), parse_proxy_header(taken).needed);
  }
  // A header finished or refused early would leave taken shorter than the 28 bytes.
  EXPECT_EQ(taken, whole);
}

}  // namespace
