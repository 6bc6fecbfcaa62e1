#include "server/request_target.hpp"

#include <gtest/gtest.h>

namespace tessaline::net {
namespace {

// Each form of request-target gives its path and query; the path is decoded
// as a path (a '+' stays), the query is left as received.
TEST(RequestTarget, SplitsEachFormAndDecodesThePath) {
  struct Case {
    std::string_view target;
    bool connect;
    std::string_view path, rawPath, rawQuery;
  };
  const Case cases[] = {
      {"/a%20b+c?x=1+2&y=%41", false, "/a b+c", "/a%20b+c", "x=1+2&y=%41"},
      {"/p?", false, "/p", "/p", ""},
      {"http://host:8080/p/q?z", false, "/p/q", "/p/q", "z"},
      {"http://host?z", false, "", "", "z"},
      {"*", false, "*", "*", ""},
      {"host:443", true, "", "", ""},
  };
  RequestTarget out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_TRUE(parseRequestTarget(c.target, c.connect, out));
    EXPECT_EQ(out.path, c.path);
    EXPECT_EQ(out.rawPath, c.rawPath);
    EXPECT_EQ(out.rawQuery, c.rawQuery);
  }
  for (std::string_view bad : {"host:443", "://host/p", "p", "/%zz", "/%4"}) {
    EXPECT_FALSE(parseRequestTarget(bad, false, out)) << bad;
  }
}

}  // namespace
}  // namespace tessaline::net
