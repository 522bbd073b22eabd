// Socket addresses as the board reads and writes them, and the source the
// logon throttle counts them under.
#include "board/core/endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace {

using board::Endpoint;

TEST(Endpoint, ReadsWhatItWritesAndRefusesTheRest) {
  // For a refused text only the first two fields count. An accepted IPv4 address is its own
  // source, while IPv6 is cut to its first 64 bits: 2001:db8:1:2:3:4:5:6 counts under
  // 2001:db8:1:2::/64. An IPv4-mapped address keeps its IPv6 text but counts as the IPv4 address
  // inside it.
  struct Case {
    const char* text;
    const char* written;  // nullptr: refused
    const char* address;
    int port;
    const char* source;
  };
  const Case cases[] = {
      {"127.0.0.1:23", "127.0.0.1:23", "127.0.0.1", 23, "127.0.0.1"},
      {"0.0.0.0:0", "0.0.0.0:0", "0.0.0.0", 0, "0.0.0.0"},
      {"192.0.2.7:65535", "192.0.2.7:65535", "192.0.2.7", 65535, "192.0.2.7"},
      {"[::1]:2323", "[::1]:2323", "::1", 2323, "::/64"},
      {"[2001:DB8:1:2:3:4:5:6]:22", "[2001:db8:1:2:3:4:5:6]:22", "2001:db8:1:2:3:4:5:6", 22,
       "2001:db8:1:2::/64"},
      {"[::ffff:10.0.0.1]:23", "[::ffff:10.0.0.1]:23", "::ffff:10.0.0.1", 23, "10.0.0.1"},
      {"127.0.0.1:65536", nullptr, "", 0, ""},
      {"127.0.0.1:-1", nullptr, "", 0, ""},
      {"127.0.0.1:+23", nullptr, "", 0, ""},
      {"127.0.0.1:", nullptr, "", 0, ""},
      {"127.0.0.1", nullptr, "", 0, ""},
      {"127.1:23", nullptr, "", 0, ""},
      {"localhost:23", nullptr, "", 0, ""},
      {"::1:23", nullptr, "", 0, ""},          // IPv6 without its brackets
      {"[127.0.0.1]:23", nullptr, "", 0, ""},  // IPv4 within them
      {"[::1]", nullptr, "", 0, ""},
      {"[::1]:99999999999999999999", nullptr, "", 0, ""},
      {":23", nullptr, "", 0, ""},
      {"", nullptr, "", 0, ""},
  };
  for (const Case& c : cases) {
    const auto e = Endpoint::parse(c.text);
    if (c.written == nullptr) {
      // A refused case has no endpoint to look into, so the checks below must be skipped.
      EXPECT_FALSE(e) << c.text;
      continue;
    }
    ASSERT_TRUE(e) << c.text << ": " << e.error().message();
    EXPECT_EQ(e->text(), c.written) << c.text;
    EXPECT_EQ(e->address(), c.address) << c.text;
    EXPECT_EQ(e->port(), c.port) << c.text;
    EXPECT_EQ(e->source(), c.source) << c.text;
    // The system's form and back again.
    EXPECT_EQ(Endpoint::of(e->socket_address()).text(), c.written) << c.text;
  }
}

TEST(Endpoint, TakesTheSystemsAddressesOfBothFamilies) {
  // sockaddr_storage is large enough and aligned for either family; the family field set below
  // tells which form it holds.
  sockaddr_storage v4{};
  auto& in4 = reinterpret_cast<sockaddr_in&>(v4);
  in4.sin_family = AF_INET;
  // Ports are kept in network byte order. Without htons a little-endian machine would read 4711
  // (0x1267) back as 26386 (0x6712).
  in4.sin_port = htons(4711);
  // inet_pton returns 1 on success, 0 for malformed text and -1 for an unknown family, so the
  // check is for exactly 1.
  ASSERT_EQ(inet_pton(AF_INET, "127.0.0.2", &in4.sin_addr), 1);
  EXPECT_EQ(Endpoint::of(v4).text(), "127.0.0.2:4711");
  EXPECT_FALSE(Endpoint::of(v4).v6());

  sockaddr_storage v6{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(v6);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(22);
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::9", &in6.sin6_addr), 1);
  EXPECT_EQ(Endpoint::of(v6).text(), "[2001:db8::9]:22");
  EXPECT_TRUE(Endpoint::of(v6).v6());
}

TEST(Endpoint, ABareAddressHasNoBrackets) {
  // With no port given it is 0, and text() adds the brackets that the input must not have.
  EXPECT_EQ(Endpoint::parse_address("2001:db8::1")->text(), "[2001:db8::1]:0");
  EXPECT_EQ(Endpoint::parse_address("10.1.2.3")->text(), "10.1.2.3:0");
  EXPECT_FALSE(Endpoint::parse_address("[::1]"));
  EXPECT_FALSE(Endpoint::parse_address("10.1.2.3:4"));
}

TEST(Endpoint, IsWithinANetworkByItsLeadingBits) {
  struct Case {
    const char* address;
    const char* network;
    int bits;  // over the address as IPv6: an IPv4 /24 is 96 + 24
    bool within;
  };
  const Case cases[] = {
      {"10.0.0.7", "10.0.0.0", 96 + 24, true},       {"10.0.1.7", "10.0.0.0", 96 + 24, false},
      {"10.0.1.7", "10.0.0.0", 96 + 23, true},       {"10.0.0.7", "10.0.0.7", 128, true},
      {"10.0.0.8", "10.0.0.7", 128, false},          {"2001:db8::1", "2001:db8::", 32, true},
      {"2001:db9::1", "2001:db8::", 32, false},      {"2001:db9::1", "2001:db8::", 31, true},
      {"::ffff:10.0.0.7", "10.0.0.0", 96 + 8, true},
  };
  for (const Case& c : cases) {
    const auto network = Endpoint::parse_address(c.network);
    ASSERT_TRUE(network) << c.network;
    const auto address = Endpoint::parse_address(c.address);
    ASSERT_TRUE(address) << c.address;
    // The receiver is the address and the argument the network; the count covers all 128 bits, so
    // 128 asks for the very same address.
    EXPECT_EQ(address->within(*network, c.bits), c.within)
        << c.address << " in " << c.network << "/" << c.bits;
  }
}

}  // namespace
