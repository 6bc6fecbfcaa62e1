/*
 * Checks, before a request is sent through a proxy, every address its target host may stand for
 * against the dial guard. The addresses come from the host itself when it is an IP literal, from
 * the fixed loopback pair for localhost names, or from DNS resolution. The first address the guard
 * refuses ends the check with an error that names it.
 */
#include "net/proxied_target_check.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "net/client_errors.hpp"

namespace tessaline::net {

namespace asio = boost::asio;

asio::awaitable<Status> checkProxiedTarget(const DialGuard& guard, const UrlParts& target) {
  std::uint16_t port = 0;
  // from_chars writes nothing on failure, so a port that does not parse or does not fit stays 0.
  std::from_chars(target.port.data(), target.port.data() + target.port.size(), port);
  std::vector<asio::ip::address> addresses;
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(target.host, ec);
  if (!ec) {
    addresses.push_back(literal);
  } else if (target.host == "localhost" || target.host.ends_with(".localhost")) {
    addresses.push_back(asio::ip::address_v4::loopback());
    addresses.push_back(asio::ip::address_v6::loopback());
  } else {
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    // numeric_service takes the port as digits only; as_tuple returns a failure in rec instead of
    // throwing it.
    auto [rec, results] = co_await resolver.async_resolve(target.host, target.port,
                                                          asio::ip::tcp::resolver::numeric_service,
                                                          asio::as_tuple(asio::use_awaitable));
    if (rec || results.empty()) {
      co_return fail(Error(errHostNotFound.message() + ": Could not resolve host: " + target.host,
                           errHostNotFound));
    }
    for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
  }
  // Every address must pass; one refused address fails the whole check even when the others are
  // allowed.
  for (const asio::ip::address& address : addresses) {
    const DialTarget dialed{address.to_string(), port, false};
    if (Status allowed = guard(dialed); !allowed) {
      // IPv6 is bracketed so the port separator stays unambiguous, as in "dial [::1]:443: …".
      const std::string where = address.is_v6() ? "[" + dialed.address + "]" : dialed.address;
      co_return fail(Error(fmt::format("dial {}:{}: {}", where, port, allowed.error().message()),
                           allowed.error(), errDialBlocked));
    }
  }
  co_return Status{};
}

}  // namespace tessaline::net
