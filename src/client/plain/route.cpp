/*
 * Works out the endpoint a request connects to, direct or through a proxy, and the pool key under
 * which idle connections may be reused.
 */
#include "client/plain/route.hpp"

#include <utility>

#include "base/host_port.hpp"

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
  // The prefix keeps proxied and direct connections to one host and port in separate pools.
  route.poolKey = (route.via ? "proxy " : "") + joinHostPort(route.to.host, route.to.port);
  return route;
}

}  // namespace tessaline::net::detail
