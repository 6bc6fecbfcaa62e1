#include "client/proxy_selector.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

namespace tessaline::net {
namespace {

TEST(ProxySelector, ChoosesBySchemeAndNoProxyRules) {
  ProxySelector selector(ProxyEnvironment{
      .httpProxy = "http://proxy.internal:3128",
      .httpsProxy = "secure.internal:8443",
      .noProxy = " internal.test, .only-sub.test,*.star.test,10.0.0.0/8 ,192.168.1.1,"
                 "[::5]:8080,host.port.test:8443,2001:db8::/32,,bad/99",
  });
  const std::optional<std::string> http = "http://proxy.internal:3128";
  const std::optional<std::string> https = "http://secure.internal:8443";
  const std::optional<std::string> direct;
  struct Case {
    std::string url;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"http://api.test/x", http},
      {"https://api.test/x", https},
      {"HTTP://API.TEST/", http},
      {"http://internal.test/", direct},
      {"http://deep.x.internal.test:9999/", direct},
      {"http://notinternal.test/", http},
      {"http://only-sub.test/", http},
      {"http://a.only-sub.test/", direct},
      {"http://star.test/", http},
      {"http://a.star.test/", direct},
      {"http://10.1.2.3/", direct},
      {"http://11.1.2.3/", http},
      {"http://192.168.1.1:9000/", direct},
      {"http://192.168.1.2/", http},
      {"http://[::5]:8080/", direct},
      {"http://[::5]:8081/", http},
      {"https://[2001:db8::1]/", direct},
      {"https://host.port.test:8443/", direct},
      {"https://host.port.test/", https},
      {"http://localhost:8080/", direct},
      {"http://127.0.0.1/", direct},
      {"http://127.9.9.9/", direct},
      {"http://[::1]:80/", direct},
      {"ftp://files.test/", direct},
  };
  for (const Case& c : cases) {
    auto got = selector.proxyFor(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.url;
  }
}

TEST(ProxySelector, StarAndEmptySettingsMeanDirect) {
  ProxySelector everything(
      ProxyEnvironment{.httpProxy = "http://p:1", .httpsProxy = "http://p:1", .noProxy = "x, *"});
  EXPECT_EQ(*everything.proxyFor("http://anything.test/"), std::nullopt);
  ProxySelector none;
  EXPECT_EQ(*none.proxyFor("https://anything.test/"), std::nullopt);
  ProxySelector onlyHttps(
      ProxyEnvironment{.httpProxy = "", .httpsProxy = "http://p:1", .noProxy = ""});
  EXPECT_EQ(*onlyHttps.proxyFor("http://anything.test/"), std::nullopt);
}

TEST(ProxySelector, RejectsProxiesThatCannotBeUsed) {
  ProxySelector selector(
      ProxyEnvironment{.httpProxy = "ftp://p:21", .httpsProxy = "socks5://p:1080", .noProxy = ""});
  auto bad = selector.proxyFor("http://api.test/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid proxy address \"ftp://p:21\": unsupported proxy scheme \"ftp\"");
  EXPECT_EQ(*selector.proxyFor("https://api.test/"), "socks5://p:1080");
}

TEST(ProxyEnvironment, UpperCaseNamesWinAndEmptyCountsAsUnset) {
  struct Var {
    const char* name;
    const char* value;  // nullptr: unset
  };
  auto apply = [](const std::vector<Var>& vars) {
    for (const Var& v : vars) {
      if (v.value != nullptr) {
        setenv(v.name, v.value, 1);
      } else {
        unsetenv(v.name);
      }
    }
  };
  apply({{"HTTP_PROXY", "http://upper:1"},
         {"http_proxy", "http://lower:1"},
         {"HTTPS_PROXY", ""},
         {"https_proxy", "http://lower-secure:1"},
         {"NO_PROXY", nullptr},
         {"no_proxy", "skip.test"}});
  ProxyEnvironment env = ProxyEnvironment::fromProcess();
  apply({{"HTTP_PROXY", nullptr},
         {"http_proxy", nullptr},
         {"HTTPS_PROXY", nullptr},
         {"https_proxy", nullptr},
         {"no_proxy", nullptr}});
  EXPECT_EQ(env.httpProxy, "http://upper:1");
  EXPECT_EQ(env.httpsProxy, "http://lower-secure:1");
  EXPECT_EQ(env.noProxy, "skip.test");
}

}  // namespace
}  // namespace tessaline::net

namespace tessaline::net {
namespace {

// Plain URLs are read without the general parser; both readings must agree,
// and whatever the general parser rewrites must come out rewritten.
TEST(SplitUrl, ReadsEveryShapeAsTheGeneralParserDoes) {
  struct Case {
    std::string url;
    std::string scheme, host, port;
    bool explicitPort;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:18080/small", "http", "127.0.0.1", "18080", true, "/small"},
      {"HTTP://Api.Example.COM/a/../b?x=1&y=%20#frag", "http", "api.example.com", "80", false,
       "/a/../b?x=1&y=%20"},
      {"https://example.com", "https", "example.com", "443", false, "/"},
      {"https://example.com?q", "https", "example.com", "443", false, "/?q"},
      {"http://example.com/?", "http", "example.com", "80", false, "/?"},
      {"http://localhost:80/", "http", "localhost", "80", true, "/"},
      {"http://[::1]:8080/v6", "http", "::1", "8080", true, "/v6"},
      {"http://0x7f.1/hex", "http", "127.0.0.1", "80", false, "/hex"},
      {"http://h:080/", "http", "h", "80", true, "/"},
      {"http://u:p%40ss@example.com/", "http", "example.com", "80", false, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto parts = splitUrl(c.url);
    ASSERT_TRUE(parts) << parts.error().message();
    EXPECT_EQ(parts->scheme, c.scheme);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
    EXPECT_EQ(parts->explicitPort, c.explicitPort);
    EXPECT_EQ(parts->target, c.target);
  }
  auto withUser = splitUrl("http://u:p%40ss@example.com/");
  ASSERT_TRUE(withUser);
  EXPECT_EQ(withUser->user, "u");
  EXPECT_EQ(withUser->password, "p@ss");
  EXPECT_FALSE(splitUrl("http://exa mple.com/"));
}

// The hand reading takes only what the general one reads the same way; the
// rest it leaves, shapes close to the common one included.
TEST(SplitUrl, TheCommonShapeIsReadAsTheGeneralReadingReadsIt) {
  const std::string_view taken[] = {
      "http://127.0.0.1:18080/small",
      "HTTP://Api.Example.COM/a/../b?x=1&y=%20",
      "https://example.com",
      "https://example.com?q",
      "http://h:65535/a%2Fb;p=1,2@c:d?x=%41&y=/?z&w=!$'()*+",
      "http://0.0.0.0/",
      "http://255.255.255.255:1/x",
      "http://a.1.2.3/-._~",
      "http://h/??",
  };
  for (std::string_view url : taken) {
    SCOPED_TRACE(url);
    auto common = detail::splitCommonUrl(url);
    auto general = detail::splitGeneralUrl(url);
    ASSERT_TRUE(common.has_value());
    ASSERT_TRUE(general.has_value()) << general.error().message();
    EXPECT_EQ(*common, *general);
  }
  const std::string_view left[] = {
      "http://example.com/?",
      "http://example.com?",
      "http://h:080/",
      "http://h:0/",
      "http://h:65536/",
      "http://h:123456/",
      "http://h:/",
      "http://u@h/",
      "http://h_1/",
      "http://1.2.3.4.nip.io/",
      "http://256.1.1.1/",
      "http://01.1.1.1/",
      "http://0x7f.1/",
      "http://[::1]/",
      "http://h/a b",
      "http://h/%zz",
      "http://h/%4",
      "http://h/#frag",
      "http://h/[x]",
      "ftp://h/",
      "http:/h/",
      "http://",
      "http://-h/",
      "http://h/\\x",
  };
  for (std::string_view url : left) {
    EXPECT_FALSE(detail::splitCommonUrl(url).has_value()) << url;
  }
}

}  // namespace
}  // namespace tessaline::net
