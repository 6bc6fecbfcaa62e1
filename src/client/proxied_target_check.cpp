/*
 * Resolves a proxied request's target host here and puts each address to the dial guard, so that
 * the guard judges the target as it would a direct connection. A host that addressesWithoutLookup
 * answers skips the resolver. A resolver error or an empty result fails with errHostNotFound, and
 * the first address the guard refuses ends the check.
 */
#include "client/proxied_target_check.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <vector>

#include "client/client_errors.hpp"
#include "client/dial_guard.hpp"

namespace tessaline::net {

namespace asio = boost::asio;

asio::awaitable<Status> checkProxiedTarget(const DialGuard& guard, const UrlParts& target) {
  std::uint16_t port = 0;
  // The port reaches the guard as a number; from_chars leaves it 0 when the text does not parse.
  std::from_chars(target.port.data(), target.port.data() + target.port.size(), port);
  std::vector<asio::ip::address> addresses;
  if (auto known = addressesWithoutLookup(target.host)) {
    addresses = std::move(*known);
  } else {
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    // numeric_service: the port text is read as a number, never looked up as a service name.
    auto [rec, results] = co_await resolver.async_resolve(target.host, target.port,
                                                          asio::ip::tcp::resolver::numeric_service,
                                                          asio::as_tuple(asio::use_awaitable));
    if (rec || results.empty()) {
      co_return fail(Error(errHostNotFound.message() + ": Could not resolve host: " + target.host,
                           errHostNotFound));
    }
    for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
  }
  for (const asio::ip::address& address : addresses) {
    const DialTarget dialed{address.to_string(), port, false};
    if (Status allowed = guard(dialed); !allowed)
      co_return fail(refusedDial(dialed, allowed.error()));
  }
  co_return Status{};
}

}  // namespace tessaline::net
