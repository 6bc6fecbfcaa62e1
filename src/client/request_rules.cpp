/*
 * Derives, in one pass over a request's headers, the flags engines use to add or omit headers and
 * framing, and names the framing fields an engine replaces.
 */
#include "client/request_rules.hpp"

#include "base/text.hpp"

namespace tessaline::net::detail {

RequestShape shapeOf(const HttpRequest& request) {
  RequestShape shape;
  shape.isHead = request.method == "HEAD";
  bool hasAcceptEncoding = false;
  bool hasRange = false;
  for (const Header& h : request.headers) {
    shape.hasHost = shape.hasHost || equalFoldAscii(h.name, "Host");
    hasAcceptEncoding = hasAcceptEncoding || equalFoldAscii(h.name, "Accept-Encoding");
    hasRange = hasRange || equalFoldAscii(h.name, "Range");
  }
  // Header names match in any ASCII case: a GET with "range: bytes=0-99" gets no gzip offer, nor
  // does any HEAD.
  shape.addGzip = !shape.isHead && !hasAcceptEncoding && !hasRange;
  shape.bodyExpected = request.hasBody() || request.method == "POST" || request.method == "PUT" ||
                       request.method == "PATCH";
  return shape;
}

bool isFramingField(std::string_view name) {
  return equalFoldAscii(name, "Content-Length") || equalFoldAscii(name, "Transfer-Encoding");
}

}  // namespace tessaline::net::detail
