#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "client/proxy_selector.hpp"
#include "client/request.hpp"
#include "client/request_rules.hpp"

namespace tessaline::net::detail {

// A request head written byte for byte as Beast's serializer writes it: the
// request line, every field as "Name: value" with the blanks around the value
// dropped, in the order added, and the empty line. Building a message only to
// serialise it cost a tenth of a relayed request's work. Names and values
// must have been checked as a field's (the client checks them before this).
class RequestHead {
 public:
  // `fieldBytes`: room for the fields to come, as "name: value\r\n" lines,
  // so that a large head is written into one allocation of its size.
  RequestHead(std::string_view method, std::string_view target, std::size_t fieldBytes = 0);

  // Adds a field; false, and nothing added, when its name or value is longer
  // than a head can hold.
  bool add(std::string_view name, std::string_view value);
  // The whole head; the object is spent.
  std::string finish() &&;

 private:
  std::string bytes_;
};

// The head of `request` on its way to `target`, through the proxy `via` when
// there is one: Host, proxy credentials, Accept-Encoding, the caller's fields
// in their order, then the body's framing. Fails when a field is too large
// to send.
Result<std::string> headOf(const HttpRequest& request, const RequestShape& shape,
                           const UrlParts& target, const std::optional<UrlParts>& via);

}  // namespace tessaline::net::detail
