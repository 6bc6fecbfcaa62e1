/*
 * Checks parsePrefixOrAddr: surrounding spaces are trimmed, host bits below the prefix length are
 * cleared, a lone address becomes a full-length prefix and an IPv6 zone is dropped. Bad or
 * leading-zero lengths, a zone with a length and embedded NULs are refused. Contains is checked on
 * raw 4-byte addresses and on an IPv4-mapped 16-byte one.
 */
#include "base/ip_prefix.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace tessaline {
namespace {

TEST(IPPrefix, ParsesAddressesAndRanges) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {" 10.0.0.1 ", "10.0.0.1/32"},          {"10.1.2.3/8", "10.0.0.0/8"},
      {"fe80::1%eth0", "fe80::1/128"},        {"2001:db8::ff/32", "2001:db8::/32"},
      {"192.168.1.255/23", "192.168.0.0/23"}, {"0.0.0.0/0", "0.0.0.0/0"},
  };
  for (const auto& c : cases) {
    auto p = parsePrefixOrAddr(c.in);
    ASSERT_TRUE(p.has_value()) << c.in;
    EXPECT_EQ(p->toString(), c.out);
  }
  for (const char* bad : {"", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x", "host", "::1/129",
                          "10.0.0.0/08", "fe80::1%eth0/64"}) {
    EXPECT_FALSE(parsePrefixOrAddr(bad).has_value()) << bad;
  }
  // The address parser reads C strings; a NUL must not cut the text short.
  for (std::string_view bad : {std::string_view("10.0.0.1\0x", 10), std::string_view("::1\0", 4),
                               std::string_view("10.0.0.0\0/8", 11)}) {
    EXPECT_FALSE(parsePrefixOrAddr(bad).has_value()) << quote(bad);
  }
}

TEST(IPPrefix, Contains) {
  auto net = *parsePrefixOrAddr("10.0.0.0/9");
  EXPECT_TRUE(net.contains(std::string("\x0a\x7f\x00\x01", 4)));
  EXPECT_FALSE(net.contains(std::string("\x0a\x80\x00\x01", 4)));
  std::string mapped(16, '\0');
  mapped[10] = mapped[11] = '\xff';
  mapped[12] = '\x0a';
  EXPECT_TRUE(net.contains(mapped));
}

}  // namespace
}  // namespace tessaline
