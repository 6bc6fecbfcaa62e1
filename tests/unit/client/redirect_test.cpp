#include "client/redirect.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <thread>
#include <vector>

#include "unit/support/test_server.hpp"

namespace tessaline::net {
namespace {

using testing::RawRequest;
using testing::response;
using testing::TestServer;
using tcp = boost::asio::ip::tcp;
namespace asio = boost::asio;

ResponseHead redirectHead(int status, std::string location) {
  ResponseHead head;
  head.status = status;
  head.headers.push_back({"Location", std::move(location)});
  return head;
}

TEST(RedirectRequest, FollowsTheUsualRules) {
  struct Case {
    std::string name;
    int status;
    std::string method;
    std::optional<std::string> body;
    std::string location;
    // expected
    bool follows;
    std::string method2;
    std::optional<std::string> body2;
    std::string url2;
  };
  const std::vector<Case> cases = {
      {"302 turns POST into GET", 302, "POST", "a=1", "/next", true, "GET", std::nullopt,
       "http://a.test/next"},
      {"301 turns PUT into GET", 301, "PUT", "x", "http://a.test/moved", true, "GET", std::nullopt,
       "http://a.test/moved"},
      {"303 keeps HEAD", 303, "HEAD", std::nullopt, "other", true, "HEAD", std::nullopt,
       "http://a.test/dir/other"},
      {"307 keeps method and body", 307, "POST", "a=1", "https://b.test/t", true, "POST", "a=1",
       "https://b.test/t"},
      {"308 keeps method and body", 308, "PUT", "{}", "?q=2", true, "PUT", "{}",
       "http://a.test/dir/page?q=2"},
      {"not a redirect", 200, "GET", std::nullopt, "/x", false, "", std::nullopt, ""},
      {"304 is not a redirect", 304, "GET", std::nullopt, "/x", false, "", std::nullopt, ""},
      {"no Location", 302, "GET", std::nullopt, "", false, "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest prev;
    prev.method = c.method;
    prev.url = "http://a.test/dir/page";
    prev.body = c.body;
    prev.headers = {{"X-Custom", "1"}, {"Content-Type", "text/plain"}};
    ResponseHead head;
    head.status = c.status;
    if (!c.location.empty()) head.headers.push_back({"Location", c.location});
    auto next = redirectRequest(prev, head, prev.url);
    ASSERT_TRUE(next) << next.error().message();
    ASSERT_EQ(next->has_value(), c.follows);
    if (!c.follows) continue;
    const HttpRequest& r = **next;
    EXPECT_EQ(r.method, c.method2);
    EXPECT_EQ(r.body, c.body2);
    EXPECT_EQ(r.url, c.url2);
    EXPECT_EQ(r.headers, prev.headers);
  }
}

TEST(RedirectRequest, CallersBodiesAreNotReplayed) {
  HttpRequest streamed;
  streamed.bodyStream = RequestBodyStream();
  HttpRequest readAhead;
  readAhead.body = "x";
  readAhead.bodyOnce = true;
  for (HttpRequest prev : {streamed, readAhead}) {
    prev.method = "POST";
    prev.url = "http://a.test/";
    ResponseHead head = redirectHead(307, "/again");
    auto next = redirectRequest(prev, head, prev.url);
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->has_value());
    head.status = 303;
    next = redirectRequest(prev, head, prev.url);
    ASSERT_TRUE(next && next->has_value());
    EXPECT_EQ((*next)->method, "GET");
    EXPECT_FALSE((*next)->hasBody());
  }
}

TEST(RedirectRequest, CredentialsStayWithinTheFirstHostsDomain) {
  struct Case {
    std::string location;
    bool keepsCredentials;
  };
  const std::vector<Case> cases = {
      {"http://a.test:8080/x", true}, {"https://api.a.test/", true}, {"http://b.test/", false},
      {"http://evila.test/", false},  {"http://A.TEST/upper", true}, {"http://127.0.0.1/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    HttpRequest prev;
    prev.url = "http://a.test/start";
    prev.headers = {
        {"Authorization", "Bearer t"},      {"X-Keep", "1"},           {"Cookie", "c=1"},
        {"Proxy-Authorization", "Basic x"}, {"www-authenticate", "x"}, {"Cookie2", "y"}};
    ResponseHead head = redirectHead(302, c.location);
    auto next = redirectRequest(prev, head, prev.url);
    ASSERT_TRUE(next && next->has_value());
    if (c.keepsCredentials) {
      EXPECT_EQ((*next)->headers, prev.headers);
    } else {
      EXPECT_EQ((*next)->headers, (HeaderList{{"X-Keep", "1"}}));
    }
  }
}

TEST(RedirectRequest, UnparsableLocationIsAnError) {
  HttpRequest prev;
  prev.url = "http://a.test/";
  ResponseHead head = redirectHead(302, "http://[zz/");
  auto next = redirectRequest(prev, head, prev.url);
  ASSERT_FALSE(next);
  EXPECT_TRUE(
      next.error().message().starts_with("failed to parse Location header \"http://[zz/\": "))
      << next.error().message();
}

TEST(RedirectCheck, StopsAfterTenRedirects) {
  HttpRequest next;
  std::vector<RedirectHop> via(9);
  EXPECT_TRUE(defaultRedirectCheck(next, via));
  via.resize(10);
  auto st = defaultRedirectCheck(next, via);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stopped after 10 redirects");
}

class FollowRedirects : public ::testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> body) {
    auto future = asio::co_spawn(io_, std::move(body), asio::use_future);
    // Until the body ends: the client's idle connections keep the loop busy.
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      io_.run_one_for(std::chrono::milliseconds(100));
    }
    io_.restart();
    return future.get();
  }
  asio::io_context io_;
};

TEST_F(FollowRedirects, ChainsAreFollowedUpToTheLimit) {
  TestServer server([](tcp::socket& s, const RawRequest& r) {
    if (r.target == "/start") {
      TestServer::send(s, response(302, "Found", {{"Location", "/landing"}}, "moved"));
    } else if (r.target == "/landing") {
      TestServer::send(s, response(200, "OK", {}, "landed"));
    } else {
      int n = std::stoi(r.target.substr(6));  // "/loop/<n>"
      TestServer::send(s, response(307, "Temporary Redirect",
                                   {{"Location", "/loop/" + std::to_string(n + 1)}}, ""));
    }
    return true;
  });
  HttpClient client(io_, TransportSettings{});
  auto landed = run([&]() -> asio::awaitable<Result<std::string>> {
    HttpRequest req;
    req.method = "POST";
    req.url = server.url("/start");
    req.headers = {{"Authorization", "Bearer t"}};
    req.body = "grant_type=x";
    req.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto resp = co_await sendFollowingRedirects(client, req);
    if (!resp) co_return fail(resp.error());
    co_return co_await resp->readAll(100);
  }());
  ASSERT_TRUE(landed) << landed.error().message();
  EXPECT_EQ(*landed, "landed");

  auto looped = run([&]() -> asio::awaitable<Status> {
    HttpRequest req;
    req.method = "PUT";
    req.url = server.url("/loop/0");
    req.body = "again";
    auto resp = co_await sendFollowingRedirects(client, req);
    if (!resp) co_return fail(resp.error());
    co_return Status{};
  }());
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message(), "stopped after 10 redirects");

  auto reqs = server.requests();
  // The tenth redirect answer is not followed: ten requests in the loop.
  ASSERT_EQ(reqs.size(), 2u + 10u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer t");
  for (std::size_t i = 2; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, "PUT");
    EXPECT_EQ(reqs[i].body, "again");
  }
  EXPECT_EQ(reqs.back().target, "/loop/9");
}

}  // namespace
}  // namespace tessaline::net
