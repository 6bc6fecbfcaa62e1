/*
 * Checks splitHostPort on each accepted form and on the exact message of each refusal. It also
 * checks that joinHostPort brackets IPv6 hosts, so that splitting the joined text gives the same
 * host and port back.
 */
#include "base/host_port.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(SplitHostPort, Forms) {
  struct Case {
    const char *in, *host, *port;
  } cases[] = {
      {"h:80", "h", "80"},
      {"[::1]:443", "::1", "443"},
      {":8080", "", "8080"},
      {"h:", "h", ""},
      {"[::1]:", "::1", ""},
      {"1.2.3.4:x", "1.2.3.4", "x"},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1"},
  };
  for (const auto& c : cases) {
    // Empty halves such as ":8080" and "h:" split without error, and the port is not required to
    // be numeric ("x").
    auto hp = splitHostPort(c.in);
    ASSERT_TRUE(hp.has_value()) << c.in;
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
  }
  struct Bad {
    const char *in, *message;
  } bad[] = {
      {"", "address : missing port in address"},
      {"h", "address h: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& b : bad) {
    // Each message names the whole address; an unbracketed IPv6 address like "::1:80" fails as too
    // many colons, since only brackets set off the port.
    auto hp = splitHostPort(b.in);
    ASSERT_FALSE(hp.has_value()) << b.in;
    EXPECT_EQ(hp.error().message(), b.message);
  }
}

TEST(HostPort, JoiningBracketsIPv6AndSplitsBackToTheSameHalves) {
  struct Case {
    std::string_view host, port, joined;
  };
  const Case cases[] = {
      {"example.com", "80", "example.com:80"},
      {"10.0.0.5", "443", "10.0.0.5:443"},
      {"::1", "8080", "[::1]:8080"},
      {"fe80::1%eth0", "1", "[fe80::1%eth0]:1"},
      {"", "9", ":9"},
  };
  for (const Case& c : cases) {
    // The zone "%eth0" stays inside the brackets, and an empty host gives just ":9".
    EXPECT_EQ(joinHostPort(c.host, c.port), c.joined);
    auto back = splitHostPort(c.joined);
    ASSERT_TRUE(back.has_value()) << c.joined;
    EXPECT_EQ(back->host, c.host);
    EXPECT_EQ(back->port, c.port);
  }
}

}  // namespace
}  // namespace tessaline
