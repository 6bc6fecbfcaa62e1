#include "client/plain/request_head.hpp"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

#include "client/request_rules.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tessaline::net::detail {
namespace {

namespace http = boost::beast::http;
using Fields = std::vector<std::pair<std::string, std::string>>;

// What Beast's serializer writes for the same head; nullopt where the
// message refuses a field.
std::optional<std::string> serialized(const std::string& method, const std::string& target,
                                      const Fields& fields) {
  http::request<http::empty_body> req;
  try {
    req.method_string(method);
    req.target(target);
    req.version(11);
    for (const auto& [name, value] : fields) req.insert(name, value);
  } catch (const std::length_error&) {
    return std::nullopt;
  }
  std::string out;
  http::request_serializer<http::empty_body> sr(req);
  sr.split(true);
  boost::beast::error_code ec;
  while (!sr.is_header_done()) {
    sr.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      std::size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
    EXPECT_FALSE(ec) << ec.message();
  }
  return out;
}

std::optional<std::string> written(const std::string& method, const std::string& target,
                                   const Fields& fields) {
  RequestHead head(method, target);
  for (const auto& [name, value] : fields) {
    if (!head.add(name, value)) return std::nullopt;
  }
  return std::move(head).finish();
}

TEST(RequestHead, WritesWhatTheSerializerWrites) {
  const std::string longest(65533, 'n');
  struct Case {
    std::string method, target;
    Fields fields;
  } cases[] = {
      {"GET", "/", {}},
      {"GET", "/a/b?x=1&y=%20", {{"Host", "up:8080"}, {"Accept-Encoding", "gzip"}}},
      {"PURGE", "http://up/x", {{"Proxy-Authorization", "Basic dTpw"}}},
      {"post", "/", {{"Content-Length", "16384"}}},
      {"PUT", "/", {{"x-lower", " \tpadded value\t "}, {"Empty", ""}, {"Blank", "  "}}},
      {"GET", "/", {{"Same", "1"}, {"same", "2"}, {"SAME", "3"}}},
      {"GET", "/", {{"Inner", "a \t b"}, {"Bytes", "caf\xc3\xa9 \x80"}}},
      {"GET", "/", {{longest, "v"}, {"V", longest}}},
      {"GET", "/", {{longest + "n", "v"}}},
      {"GET", "/", {{"V", longest + " "}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written(c.method, c.target, c.fields), serialized(c.method, c.target, c.fields))
        << c.method << " " << c.target << " with " << c.fields.size() << " fields";
  }
}

// The head a request goes out with, byte for byte: what the engine adds,
// what it drops of the caller's, and where it puts each.
TEST(RequestHead, OfARequestDirectOrThroughAProxy) {
  struct Case {
    std::string name, url, proxy, method;
    HeaderList headers;
    std::optional<std::string> body;
    bool streamed = false;
    std::optional<std::uint64_t> length;
    std::string head;
  } cases[] = {
      {"IPv6 host, default port left out",
       "http://[::1]/p?q=1",
       "",
       "GET",
       {},
       {},
       false,
       {},
       "GET /p?q=1 HTTP/1.1\r\nHost: [::1]\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"absolute form and credentials for the proxy",
       "http://up:8080/p",
       "http://u:p@proxy:3128",
       "GET",
       {{"X-A", "1"}},
       {},
       false,
       {},
       "GET http://up:8080/p HTTP/1.1\r\nHost: up:8080\r\nProxy-Authorization: Basic "
       "dTpw\r\nAccept-Encoding: gzip\r\nX-A: 1\r\n\r\n"},
      {"the caller's Host and coding kept, its framing replaced",
       "http://up/",
       "",
       "POST",
       {{"Content-Length", "99"},
        {"host", "other"},
        {"Transfer-Encoding", "chunked"},
        {"Accept-Encoding", "br"}},
       "abc",
       false,
       {},
       "POST / HTTP/1.1\r\nhost: other\r\nAccept-Encoding: br\r\nContent-Length: 3\r\n\r\n"},
      {"a method that expects a body frames an empty one",
       "http://up/",
       "",
       "PUT",
       {},
       {},
       false,
       {},
       "PUT / HTTP/1.1\r\nHost: up\r\nAccept-Encoding: gzip\r\nContent-Length: 0\r\n\r\n"},
      {"a stream of unknown length goes chunked",
       "http://up/",
       "",
       "POST",
       {},
       {},
       true,
       {},
       "POST / HTTP/1.1\r\nHost: up\r\nAccept-Encoding: gzip\r\nTransfer-Encoding: "
       "chunked\r\n\r\n"},
      {"a stream of known length",
       "http://up/",
       "",
       "POST",
       {},
       {},
       true,
       5,
       "POST / HTTP/1.1\r\nHost: up\r\nAccept-Encoding: gzip\r\nContent-Length: 5\r\n\r\n"},
      {"no coding asked for the answer to a HEAD",
       "http://up/",
       "",
       "HEAD",
       {},
       {},
       false,
       {},
       "HEAD / HTTP/1.1\r\nHost: up\r\n\r\n"},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.headers = c.headers;
    request.body = c.body;
    if (c.streamed) request.bodyStream.emplace();
    request.bodyLength = c.length;
    auto target = splitUrl(c.url);
    ASSERT_TRUE(target) << c.name;
    std::optional<UrlParts> via;
    if (!c.proxy.empty()) via = splitUrl(c.proxy).value();
    auto head = headOf(request, shapeOf(request), *target, via);
    ASSERT_TRUE(head) << c.name << ": " << head.error().message();
    EXPECT_EQ(*head, c.head) << c.name;
  }
}

TEST(RequestHead, OfARequestWithAFieldTooLargeFails) {
  const auto target = splitUrl("http://up/").value();
  for (const Header& field :
       {Header{std::string(70000, 'n'), "v"}, Header{"V", std::string(70000, 'v')}}) {
    HttpRequest request;
    request.headers = {field};
    EXPECT_FALSE(headOf(request, shapeOf(request), target, std::nullopt));
  }
  // A proxy's credentials too long for a field.
  HttpRequest request;
  const auto via = splitUrl("http://u:" + std::string(60000, 'p') + "@proxy/").value();
  EXPECT_FALSE(headOf(request, shapeOf(request), target, via));
}

}  // namespace
}  // namespace tessaline::net::detail
