#include "relay/addr_guard.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

// Addresses here are data only: nothing is connected to.
namespace tessaline {
namespace {

using boost::asio::ip::make_address;

TEST(IsPublicAddr, NonPublicTable) {
  struct Case {
    const char* addr;
    bool isPublic;
  } cases[] = {
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"10.0.0.5", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"172.15.255.255", true},
      {"192.168.1.1", false},
      {"169.254.169.254", false},
      {"224.0.0.1", false},
      {"239.1.1.1", false},
      {"100.64.1.1", false},
      {"100.127.255.255", false},
      {"100.63.255.255", true},
      {"100.128.0.0", true},
      {"192.0.0.8", false},
      {"192.0.1.1", true},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.1", true},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"192.0.2.1", true},
      {"8.8.8.8", true},
      {"::", false},
      {"::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:169.254.169.254", false},
      {"::ffff:8.8.8.8", true},
      {"fc00::1", false},
      {"fdff:ffff::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", true},
      {"ff02::1", false},
      {"ff12::1", false},
      {"ff01::1", false},
      {"ff0e::1", false},
      {"64:ff9b::808:808", false},
      {"64:ff9b:1::1", false},
      {"64:ff9b:2::1", true},
      {"2001:4860:4860::8888", true},
      {"2002:a9fe:a9fe::1", true},
      {"::2", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPublicAddr(make_address(c.addr)), c.isPublic) << c.addr;
  }
}

TEST(AddrGuard, CheckAllowsPublicAndAllowedRanges) {
  AddrGuard guard({*parsePrefixOrAddr("10.0.0.0/8"), *parsePrefixOrAddr("fd00::/8")});
  for (const char* ok : {"8.8.8.8", "10.0.0.5", "::ffff:10.0.0.5", "fd00::1"}) {
    EXPECT_TRUE(guard.check(make_address(ok)).has_value()) << ok;
  }
  struct Case {
    const char *addr, *shown;
  } refused[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"169.254.169.254", "169.254.169.254"},
      {"::1", "::1"},
      {"FE80::1", "fe80::1"},
  };
  for (const auto& c : refused) {
    auto st = guard.check(make_address(c.addr));
    ASSERT_FALSE(st.has_value()) << c.addr;
    EXPECT_TRUE(is(st.error(), errDestinationNotAllowed));
    EXPECT_EQ(st.error().message(),
              "destination address not allowed: " + std::string(c.shown) +
                  " is not a public address and is not in relay.allowed_networks");
  }
  EXPECT_FALSE(AddrGuard({}).check(make_address("10.0.0.5")).has_value());
}

TEST(AddrGuard, ControlParsesTheDialAddress) {
  AddrGuard guard({*parsePrefixOrAddr("10.0.0.0/8")});
  for (const char* ok : {"8.8.8.8:443", "10.0.0.5:80", "[2001:4860:4860::8888]:443", "8.8.8.8:0",
                         "[::ffff:8.8.8.8]:65535"}) {
    EXPECT_TRUE(guard.control("tcp", ok).has_value()) << ok;
  }
  for (const char* blocked : {"127.0.0.1:80", "[::1]:80", "[::ffff:169.254.169.254]:80",
                              "0.0.0.0:80", "255.255.255.255:80", "100.64.1.1:443"}) {
    auto st = guard.control("tcp", blocked);
    ASSERT_FALSE(st.has_value()) << blocked;
    EXPECT_TRUE(is(st.error(), errDestinationNotAllowed)) << blocked;
  }
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "", "8.8.8.8", "8.8.8.8:", "8.8.8.8:http", "8.8.8.8:65536", "8.8.8.8:+80",
           "[8.8.8.8]:80", "::1:80", "[::1]", "example.com:80", "8.8.8.8 :80", "08.8.8.8:80",
           std::string_view("8.8.8.8\0x:80", 12)}) {
    auto st = guard.control("tcp", bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_TRUE(is(st.error(), errDestinationNotAllowed)) << bad;
    EXPECT_EQ(st.error().message(), "destination address not allowed: cannot parse " + quote(bad));
  }
}

TEST(AllowedNetworksKey, RangesInOrder) {
  EXPECT_EQ(allowedNetworksKey({}), "");
  std::vector<IPPrefix> nets = {*parsePrefixOrAddr("10.1.2.3/8"), *parsePrefixOrAddr("fd00::1")};
  EXPECT_EQ(allowedNetworksKey(nets), "10.0.0.0/8,fd00::1/128");
}

}  // namespace
}  // namespace tessaline
