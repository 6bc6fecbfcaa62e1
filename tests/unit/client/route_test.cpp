#include "client/plain/route.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessaline::net::detail {
namespace {

// Parked connections are shared by route: a connection to a proxy never
// serves a direct request to the same address, nor the other way round.
TEST(RequestRoute, DialsTheTargetOrTheProxyAndKeysThePoolApart) {
  struct Case {
    std::string url, proxy;
    std::string host, port;
    bool toProxy;
    std::string poolKey;
  } cases[] = {
      {"http://up:8080/p", "", "up", "8080", false, "up:8080"},
      {"http://[::1]/p", "", "::1", "80", false, "[::1]:80"},
      {"http://up/p", "http://u:p@[::1]:3128", "::1", "3128", true, "proxy [::1]:3128"},
      {"http://proxy:80/p", "http://proxy", "proxy", "80", true, "proxy proxy:80"},
  };
  for (const Case& c : cases) {
    auto route = routeOf(splitUrl(c.url).value(), c.proxy);
    ASSERT_TRUE(route) << c.url << " via " << c.proxy;
    EXPECT_EQ(route->to.host, c.host) << c.url;
    EXPECT_EQ(route->to.port, c.port) << c.url;
    EXPECT_EQ(route->to.toProxy, c.toProxy) << c.url;
    EXPECT_EQ(route->via.has_value(), c.toProxy) << c.url;
    EXPECT_EQ(route->poolKey, c.poolKey) << c.url;
  }
  EXPECT_FALSE(routeOf(splitUrl("http://up/").value(), "http://[::1"));
}

}  // namespace
}  // namespace tessaline::net::detail
