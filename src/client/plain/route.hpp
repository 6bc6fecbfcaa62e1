#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "client/plain/dial.hpp"
#include "client/proxy_selector.hpp"

namespace tessaline::net::detail {

// Where a request goes: straight to its target, or to an http:// proxy that
// takes it in absolute form.
struct RequestRoute {
  std::optional<UrlParts> via;  // the proxy; none when direct
  Endpoint to;                  // what a connection is opened to
  std::string poolKey;          // the idle connections it may reuse
};

// The route to `target` through `proxy` (empty: direct); fails on a proxy
// URL that does not parse.
Result<RequestRoute> routeOf(const UrlParts& target, const std::string& proxy);

}  // namespace tessaline::net::detail
