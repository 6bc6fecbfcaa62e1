/*
 * Lists the addresses a host stands for without a resolver lookup, and builds the error for a
 * connection the dial guard refused.
 */
#include "client/dial_guard.hpp"

#include "base/host_port.hpp"

#include <fmt/format.h>

#include <string>

#include "client/client_errors.hpp"

namespace tessaline::net {

std::optional<std::vector<boost::asio::ip::address>> addressesWithoutLookup(std::string_view host) {
  boost::system::error_code ec;
  const auto literal = boost::asio::ip::make_address(host, ec);
  // An IP literal, such as "::1", stands only for itself.
  if (!ec) return std::vector{literal};
  if (host == "localhost" || host.ends_with(".localhost")) {
    return std::vector<boost::asio::ip::address>{boost::asio::ip::address_v4::loopback(),
                                                 boost::asio::ip::address_v6::loopback()};
  }
  return std::nullopt;
}

Error refusedDial(const DialTarget& target, const Error& why) {
  // Wraps both `why` and errDialBlocked.
  return Error(fmt::format("dial {}: {}", joinHostPort(target.address, std::to_string(target.port)),
                           why.message()),
               why, errDialBlocked);
}

}  // namespace tessaline::net
