#include "config/value_checks.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace tessaline {
namespace {

TEST(CheckURL, AcceptsWebURLsAndPlaceholders) {
  for (const char* url :
       {"http://a", "HTTPS://Example.COM:8443/x?y=1#f", "http://[::1]:80/",
        "https://${vault:host}/x", "ftp://${x}", "https://h/a b?q={x}", "https://h/caf\xC3\xA9",
        "https://user:pw@h/", "http://h:/", "http://[::1]/"}) {
    EXPECT_TRUE(checkURL("relay.url", url).has_value()) << url;
  }
}

TEST(CheckURL, RefusesOthers) {
  for (const char* url : {"ftp://a/x", "http://", "http:///x", "http:host", "/relative",
                          " http://a", "http://a:port/", "http://a/%zz", "http://a/\x01",
                          "http://a:80x/", "mailto:a@b", "https://a b/"}) {
    auto st = checkURL("login.url", url);
    ASSERT_FALSE(st.has_value()) << "[" << url << "]";
    EXPECT_EQ(st.error().message(),
              "login.url " + quote(url) + " must be an http:// or https:// URL")
        << url;
  }
  auto st = checkURL("refresh.url", " \t");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "refresh.url is required");
}

TEST(NormaliseMethod, TrimsAndUpperCases) {
  std::string m = " patch\n";
  ASSERT_TRUE(normaliseMethod("login.method", m).has_value());
  EXPECT_EQ(m, "PATCH");
  m = "";
  ASSERT_TRUE(normaliseMethod("login.method", m).has_value());
  EXPECT_EQ(m, "");
  m = " x/y ";
  auto st = normaliseMethod("refresh.method", m);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), R"(refresh.method "X/Y" is not a valid HTTP method)");
  EXPECT_EQ(m, "X/Y");
}

}  // namespace
}  // namespace tessaline
