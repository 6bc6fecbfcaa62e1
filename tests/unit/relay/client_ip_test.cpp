/*
 * Tests how clientIP picks the caller's address from the peer address and forwarded header lines,
 * and how isTrusted matches addresses against prefixes. Only a trusted peer's header is read. The
 * lines are joined into one comma list and walked from the right over trusted addresses. The walk
 * yields the first untrusted one, or the left-most if all are trusted. An element that is not a
 * plain address ends the walk at the last address accepted, or at the peer if there is none.
 * Results come back in canonical text, with IPv4-mapped IPv6 shown as IPv4.
 */
#include "relay/client_ip.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

// Each text must be a valid prefix or bare address, because the parse result is dereferenced
// directly.
std::vector<IPPrefix> ranges(std::initializer_list<const char*> texts) {
  std::vector<IPPrefix> out;
  for (const char* t : texts) out.push_back(*parsePrefixOrAddr(t));
  return out;
}

TEST(ClientIP, BehindTrustedProxies) {
  const auto trusted = ranges({"10.0.0.0/8", "::1"});
  struct Case {
    const char* name;
    const char* peer;
    std::vector<std::string_view> xff;
    const char* expected;
  } cases[] = {
      {"right-most untrusted", "10.1.2.3:5000", {"203.0.113.9, 10.4.4.4"}, "203.0.113.9"},
      {"untrusted peer ignores the header",
       "192.0.2.1:5000",
       {"203.0.113.9, 10.4.4.4"},
       "192.0.2.1"},
      {"stops at garbage", "10.1.2.3:5000", {"garbage, 10.4.4.4"}, "10.4.4.4"},
      {"mapped address as IPv4", "10.1.2.3:5000", {"::ffff:10.9.9.9"}, "10.9.9.9"},
      {"two lines are one list", "10.1.2.3:5000", {"203.0.113.9", "10.4.4.4"}, "203.0.113.9"},
      {"all trusted gives the left-most", "10.1.2.3:5000", {"10.7.7.7,10.4.4.4"}, "10.7.7.7"},
      {"an element with a port is not an address",
       "10.1.2.3:5000",
       {"203.0.113.9, 198.51.100.1:80, 10.4.4.4"},
       "10.4.4.4"},
      {"brackets are not an address", "10.1.2.3:5000", {"[2001:db8::1], 10.4.4.4"}, "10.4.4.4"},
      {"empty elements stop the walk", "10.1.2.3:5000", {"203.0.113.9,,10.4.4.4"}, "10.4.4.4"},
      {"empty header value", "10.1.2.3:5000", {""}, "10.1.2.3"},
      {"no header", "10.1.2.3:5000", {}, "10.1.2.3"},
      {"untrusted address right of a trusted one",
       "10.1.2.3:1",
       {"10.4.4.4, 198.51.100.7"},
       "198.51.100.7"},
      {"canonical IPv6", "[::1]:443", {"2001:DB8:0:0::1"}, "2001:db8::1"},
      {"mapped peer is trusted", "[::ffff:10.1.2.3]:80", {"203.0.113.9"}, "203.0.113.9"},
      {"peer without a port", "10.1.2.3", {"203.0.113.9"}, "203.0.113.9"},
      {"peer that is no address", "unix-socket", {"203.0.113.9"}, "unix-socket"},
      {"a NUL does not cut an element short",
       "10.1.2.3:5000",
       {std::string_view("203.0.113.9\0x, 10.4.4.4", 23)},
       "10.4.4.4"},
      {"leading zeros are not an address", "10.1.2.3:5000", {"203.0.113.9, 010.4.4.4"}, "10.1.2.3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clientIP(c.peer, c.xff, trusted), c.expected) << c.name;
  }
}

// With no trusted prefixes the header never counts, and only the port and the IPv6 brackets are
// taken off the peer.
TEST(ClientIP, WithoutTrustedRangesAlwaysThePeer) {
  std::vector<std::string_view> xff = {"203.0.113.9"};
  EXPECT_EQ(clientIP("10.1.2.3:5000", xff, {}), "10.1.2.3");
  EXPECT_EQ(clientIP("[2001:db8::7]:5000", xff, {}), "2001:db8::7");
}

// A chain of 100001 elements must still give its left-most, untrusted address. A megabyte of
// commas gives an empty right-most element, which ends the walk at once and leaves the peer.
TEST(ClientIP, LongForwardedChainsAreWalkedWithoutCopies) {
  const auto trusted = ranges({"10.0.0.0/8"});
  std::string chain = "198.51.100.1";
  for (int i = 0; i < 100000; ++i) chain += ", 10.0.0.1";
  std::vector<std::string_view> xff = {chain};
  EXPECT_EQ(clientIP("10.1.2.3:1", xff, trusted), "198.51.100.1");
  std::string commas(1 << 20, ',');
  xff = {commas};
  EXPECT_EQ(clientIP("10.1.2.3:1", xff, trusted), "10.1.2.3");
}

// An IPv4-mapped address matches the IPv4 prefix. An IPv6 address not in mapped form does not
// match it. An empty list trusts nothing.
TEST(IsTrusted, MappedAddressesMatchIPv4Ranges) {
  const auto trusted = ranges({"10.0.0.0/8", "fd00::/8"});
  using boost::asio::ip::make_address;
  EXPECT_TRUE(isTrusted(make_address("10.1.1.1"), trusted));
  EXPECT_TRUE(isTrusted(make_address("::ffff:10.1.1.1"), trusted));
  EXPECT_TRUE(isTrusted(make_address("fd12::1"), trusted));
  EXPECT_FALSE(isTrusted(make_address("11.1.1.1"), trusted));
  EXPECT_FALSE(isTrusted(make_address("::a01:101"), trusted));
  EXPECT_FALSE(isTrusted(make_address("10.1.1.1"), {}));
}

}  // namespace
}  // namespace tessaline
