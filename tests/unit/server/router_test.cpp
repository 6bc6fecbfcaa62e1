/*
 * Exercises Router registration and lookup, and canonicalRequestPath. A pattern ending in '/'
 * covers its subtree, a path equal to such a pattern without its slash is redirected to it, and
 * other patterns match only exactly, with "/" catching the rest when registered. Paths that are
 * not canonical redirect to the cleaned path with the query kept, except for CONNECT. "*" is
 * accepted only for OPTIONS.
 */
#include "server/router.hpp"

#include <gtest/gtest.h>

namespace tessaline::net {
namespace {

using Kind = Router::Match::Kind;

// A handler that does nothing; the tests only check whether one was chosen.
Handler noop() {
  return syncHandler([](Exchange&) {});
}

TEST(Router, MatchTable) {
  Router r;
  for (const char* p : {"/", "/healthz", "/api/", "/api/v1/", "/tree/", "/exact"}) {
    ASSERT_TRUE(r.handle(p, noop())) << p;
  }
  struct Case {
    std::string method;
    std::string target;
    // The decoded path that matching cleans; the redirect re-escapes the result, so "/a b/../c d"
    // cleans to "/c d" and becomes the location "/c%20d".
    std::string path;
    std::string query;
    Kind kind;
    std::string pattern;
    // The redirect target: the cleaned path, plus "?" and the query when one was given, as in
    // "/api/v1/?q=1".
    std::string location;
  } cases[] = {
      {"GET", "/healthz", "/healthz", "", Kind::handler, "/healthz", ""},
      {"GET", "/healthz/", "/healthz/", "", Kind::handler, "/", ""},
      {"GET", "/api", "/api", "", Kind::redirect, "/api/", "/api/"},
      {"GET", "/api/x", "/api/x", "", Kind::handler, "/api/", ""},
      {"GET", "/api/v1/x/y", "/api/v1/x/y", "", Kind::handler, "/api/v1/", ""},
      {"GET", "/api/v1", "/api/v1", "q=1", Kind::redirect, "/api/v1/", "/api/v1/?q=1"},
      {"GET", "/tree", "/tree", "", Kind::redirect, "/tree/", "/tree/"},
      {"GET", "/exact/", "/exact/", "", Kind::handler, "/", ""},
      {"GET", "/other", "/other", "", Kind::handler, "/", ""},
      {"GET", "/a/../healthz", "/a/../healthz", "x=1&y", Kind::redirect, "/healthz",
       "/healthz?x=1&y"},
      {"GET", "//healthz", "//healthz", "", Kind::redirect, "/healthz", "/healthz"},
      {"GET", "/./api/./x/", "/./api/./x/", "", Kind::redirect, "/api/", "/api/x/"},
      {"GET", "/api/x/..", "/api/x/..", "", Kind::redirect, "/api/", "/api/"},
      {"GET", "/a%20b/../c d", "/a b/../c d", "", Kind::redirect, "/", "/c%20d"},
      {"CONNECT", "/a/../b", "/a/../b", "", Kind::handler, "/", ""},
      {"OPTIONS", "*", "*", "", Kind::options, "", ""},
      {"GET", "*", "*", "", Kind::badRequest, "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    Router::Match m = r.match(tc.method, tc.target, tc.path, tc.query);
    EXPECT_EQ(m.kind, tc.kind);
    EXPECT_EQ(m.pattern, tc.pattern);
    EXPECT_EQ(m.location, tc.location);
    // A handler is set only for the handler kind; redirects, options and errors carry none.
    EXPECT_EQ(m.handler != nullptr, tc.kind == Kind::handler);
  }
}

TEST(Router, NoCatchAllGivesNotFound) {
  Router r;
  ASSERT_TRUE(r.handle("/metrics", noop()));
  EXPECT_EQ(r.match("GET", "/metrics", "/metrics", "").kind, Kind::handler);
  // "/metrics" has no trailing slash, so it does not cover "/metrics/x", and with no "/" pattern
  // nothing else catches it.
  EXPECT_EQ(r.match("GET", "/metrics/x", "/metrics/x", "").kind, Kind::notFound);
  EXPECT_EQ(r.match("GET", "/", "/", "").kind, Kind::notFound);
}

TEST(Router, RegistrationErrors) {
  Router r;
  ASSERT_TRUE(r.handle("/x", noop()));
  Status dup = r.handle("/x", noop());
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "http: multiple registrations for /x");
  // An empty pattern, one not starting with '/', and a null handler are all refused.
  EXPECT_FALSE(r.handle("", noop()));
  EXPECT_FALSE(r.handle("host/x", noop()));
  EXPECT_FALSE(r.handle("/y", nullptr));
}

TEST(Router, CanonicalPathAndEscaping) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "/"},       {"a/b", "/a/b"},      {"/a/b/", "/a/b/"},  {"/a//b///", "/a/b/"},
      {"/../a", "/a"}, {"/a/./b/.", "/a/b"}, {"/a/b/../", "/a/"}, {"/..", "/"},
  };
  // For example "/a/b/../" drops "b" for the "..", keeps the trailing slash and gives "/a/"; a
  // ".." at the root, as in "/..", stays at "/".
  for (const Case& tc : cases) EXPECT_EQ(canonicalRequestPath(tc.in), tc.out) << tc.in;
}

}  // namespace
}  // namespace tessaline::net
