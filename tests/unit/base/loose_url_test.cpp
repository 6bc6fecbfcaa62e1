/*
 * Checks parseLooseURL. Spaces, quotes and other characters left raw in the path, query and
 * fragment are percent-encoded, non-ASCII text is encoded byte by byte, and a second '#' is
 * escaped inside the fragment, while the scheme and authority stay as written. Hosts that only
 * begin with a dotted IPv4 address are kept whole as names. Bad ports, control characters, bad
 * escapes and malformed authorities are refused, some with exact messages.
 */
#include "base/loose_url.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(ParseLooseURL, EscapesWhatPeopleLeaveUnescapedAfterTheAuthority) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"http://h/a b?c=d e#f g", "http://h/a%20b?c=d%20e#f%20g"},
      {"http://h/\"<>\\^`{|}[]", "http://h/%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
      {"http://h/caf\xc3\xa9", "http://h/caf%C3%A9"},
      {"http://h/p#a#b", "http://h/p#a%23b"},
      {"http://h?q=1", "http://h?q=1"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"http://user:pw@h:1/", "http://user:pw@h:1/"},
      {"/relative path", "/relative%20path"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto url = parseLooseURL(c.in);
    ASSERT_TRUE(url.has_value()) << c.in << ": " << url.error().message();
    EXPECT_EQ(std::string(url->buffer()), c.out);
  }
}

TEST(ParseLooseURL, HostsThatBeginWithAnIPv4AddressAreReadWhole) {
  for (const char* in :
       {"http://1.2.3.4.nip.io/x", "http://u@1.2.3.4-a.example:81/", "http://10.1.2.3.evil.com"}) {
    auto url = parseLooseURL(in);
    ASSERT_TRUE(url.has_value()) << in << ": " << url.error().message();
    // The text must come back unchanged, with the host not cut after its address part.
    EXPECT_EQ(std::string(url->buffer()), in);
    EXPECT_EQ(url->host_type(), boost::urls::host_type::name) << in;
  }
  auto addr = parseLooseURL("http://1.2.3.4:80/");
  ASSERT_TRUE(addr.has_value());
  // Only a host that is exactly an IPv4 address is typed ipv4.
  EXPECT_EQ(addr->host_type(), boost::urls::host_type::ipv4);
}

TEST(ParseLooseURL, Refusals) {
  struct Case {
    std::string in;
    std::string message;
  } cases[] = {
      {"http://h:80x/", R"(parse "http://h:80x/": invalid authority "h:80x")"},
      {"http://1.2.3.4:80x/", R"(parse "http://1.2.3.4:80x/": invalid authority "1.2.3.4:80x")"},
      {"http://h:80:90/", R"(parse "http://h:80:90/": invalid authority "h:80:90")"},
      {"http://h/\x7f", R"(parse "http://h/\x7f": invalid control character in URL)"},
      {std::string("http://h/\0", 10),
       R"(parse "http://h/\x00": invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    auto url = parseLooseURL(c.in);
    ASSERT_FALSE(url.has_value()) << c.in;
    // The quoted input shows control bytes as \x escapes, including the NUL kept by building the
    // input with an explicit length.
    EXPECT_EQ(url.error().message(), c.message);
  }
  for (const char* in : {"http://h/%zz", "http://h/%", "http://a b/", "http://h\\@evil/",
                         "http://[::1/", "http://a@b@c/", "1http://h/"}) {
    EXPECT_FALSE(parseLooseURL(in).has_value()) << in;
  }
}

}  // namespace
}  // namespace tessaline
