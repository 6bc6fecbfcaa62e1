/*
 * Turns a "host:port" listen address into an endpoint. It splits the address and parses the port.
 * An empty host takes the any-address, a literal address is used as is, and otherwise a blocking
 * name lookup runs, preferring its first IPv4 result and falling back to its first result of any
 * kind. Every failure is wrapped with "listen tcp".
 */
#include "server/listen_address.hpp"

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <charconv>

namespace tessaline::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

Error addrError(std::string_view addr, std::string_view why) {
  return Error(fmt::format("address {}: {}", addr, why));
}

Error listenError(const Error& cause) {
  return wrap("listen tcp", cause);
}

}  // namespace

Result<tcp::endpoint> resolveListenAddress(asio::io_context& ioc, std::string_view address) {
  Result<HostPort> hp = splitHostPort(address);
  if (!hp) return fail(listenError(hp.error()));

  unsigned port = 0;
  // An empty port stays 0, so the system picks the port when the socket is bound.
  if (!hp->port.empty()) {
    const char* first = hp->port.data();
    const char* last = first + hp->port.size();
    auto [end, ec] = std::from_chars(first, last, port);
    // A number above 65535, or too large for unsigned, is an invalid port. Any other text, such as
    // "http", is reported as an unknown port name; no service lookup is made.
    if (ec == std::errc::result_out_of_range ||
        (ec == std::errc() && end == last && port > 65535)) {
      return fail(listenError(addrError(hp->port, "invalid port")));
    }
    if (ec != std::errc() || end != last) {
      return fail(listenError(Error(fmt::format("lookup tcp/{}: unknown port", hp->port))));
    }
  }
  const auto p = static_cast<std::uint16_t>(port);

  if (hp->host.empty()) {
    // Every interface: IPv6 (dual stack) when the system has it.
    tcp::socket probe(ioc);
    boost::system::error_code ec;
    // The socket only probes for IPv6 support and closes when it leaves scope.
    probe.open(tcp::v6(), ec);
    if (!ec) return tcp::endpoint(asio::ip::address_v6::any(), p);
    return tcp::endpoint(asio::ip::address_v4::any(), p);
  }
  boost::system::error_code ec;
  const std::string host(hp->host);
  const asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(literal, p);

  tcp::resolver resolver(ioc);
  const auto results = resolver.resolve(host, "", ec);
  if (ec || results.empty()) {
    return fail(
        listenError(Error(fmt::format("lookup {}: {}", host, ec ? ec.message() : "no such host"))));
  }
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) return tcp::endpoint(r.endpoint().address(), p);
  }
  return tcp::endpoint(results.begin()->endpoint().address(), p);
}

}  // namespace tessaline::net
