#include "client/plain/request_head.hpp"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tessaline::net::detail
