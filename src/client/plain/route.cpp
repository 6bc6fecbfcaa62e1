#include "client/plain/route.hpp"

#include <utility>

namespace tessaline::net::detail {

Result<RequestRoute> routeOf(const UrlParts& target, const std::string& proxy) {
  RequestRoute route;
  if (!proxy.empty()) {
    auto parts = splitUrl(proxy);
    if (!parts) return fail(parts.error());
    route.via = std::move(*parts);
  }
  route.to = route.via ? Endpoint{route.via->host, route.via->port, true}
                       : Endpoint{target.host, target.port};
  route.poolKey = (route.via ? "proxy " : "") + bracketed(route.to.host) + ":" + route.to.port;
  return route;
}

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace tessaline::net::detail
