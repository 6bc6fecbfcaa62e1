/*
 * Writes an HTTP/1.1 request head straight into one string: the request line, "Name: value" lines
 * and the closing blank line. headOf sizes the string from the caller's fields and adds Host
 * unless the request has one. It adds Basic proxy credentials when the proxy has a user,
 * Accept-Encoding for gzip, and the caller's non-framing fields. Last comes its own framing:
 * chunked for a streamed body of unknown length, else Content-Length when a body is expected.
 */
#include "client/plain/request_head.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/host_port.hpp"
#include "base/text.hpp"
#include "client/plain/route.hpp"

namespace tessaline::net::detail {
namespace {

// The codec keeps "name: " and "value\r\n" each within a 16-bit length.
constexpr std::size_t kLongestPart = std::numeric_limits<std::uint16_t>::max() - 2;

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

RequestHead::RequestHead(std::string_view method, std::string_view target, std::size_t fieldBytes) {
  // For example, GET with a 20-byte target and 300 field bytes gives 3+20+300+64=387, so 512 is
  // reserved.
  bytes_.reserve(std::max<std::size_t>(512, method.size() + target.size() + fieldBytes + 64));
  bytes_.append(method);
  bytes_.push_back(' ');
  bytes_.append(target);
  bytes_.append(" HTTP/1.1\r\n");
}

bool RequestHead::add(std::string_view name, std::string_view value) {
  // Lengths are checked before trimming, so a value just over the limit is refused even if blanks
  // around it would have brought it under.
  if (name.size() > kLongestPart || value.size() > kLongestPart) return false;
  value = trimBlanks(value);
  bytes_.append(name);
  bytes_.append(": ");
  bytes_.append(value);
  bytes_.append("\r\n");
  return true;
}

std::string RequestHead::finish() && {
  bytes_.append("\r\n");
  return std::move(bytes_);
}

Result<std::string> headOf(const HttpRequest& request, const RequestShape& shape,
                           const UrlParts& target, const std::optional<UrlParts>& via) {
  std::size_t fieldBytes = 128;  // the fields added below
  for (const Header& h : request.headers) fieldBytes += h.name.size() + h.value.size() + 4;
  std::string authority =
      bracketedHost(target.host) + (target.port != "80" ? ":" + target.port : "");

  RequestHead head(request.method, via ? "http://" + authority + target.target : target.target,
                   fieldBytes + authority.size());
  // Once one add fails, the && short-circuits, so no later field is added and the head fails as a
  // whole.
  bool fits = true;
  if (!shape.hasHost) fits = head.add("Host", authority);
  if (via && !via->user.empty()) {
    fits = fits && head.add("Proxy-Authorization",
                            "Basic " + base64Encode(via->user + ":" + via->password));
  }
  if (shape.addGzip) fits = fits && head.add("Accept-Encoding", "gzip");
  for (const Header& h : request.headers) {
    if (!isFramingField(h.name)) fits = fits && head.add(h.name, h.value);
  }
  if (request.bodyStream && !request.bodyLength) {
    fits = fits && head.add("Transfer-Encoding", "chunked");
  } else if (shape.bodyExpected) {
    std::uint64_t length =
        request.bodyStream ? *request.bodyLength : (request.body ? request.body->size() : 0);
    fits = fits && head.add("Content-Length", std::to_string(length));
  }
  if (!fits) return fail("request head field too large to send");
  return std::move(head).finish();
}

}  // namespace tessaline::net::detail
