#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/proxy_selector.hpp"
#include "client/transport_settings.hpp"

namespace tessaline::net {

// Before a request goes through a proxy, the addresses its target's host
// resolves to are put to the dial guard as a direct connection's would be:
// the guard never sees the proxy's own connection to the target. Every
// address must pass, since the proxy picks among them itself. Fails as a
// refused dial does (wrapping errDialBlocked and the guard's error), or with
// errHostNotFound when the host does not resolve here.
boost::asio::awaitable<Status> checkProxiedTarget(const DialGuard& guard, const UrlParts& target);

}  // namespace tessaline::net
