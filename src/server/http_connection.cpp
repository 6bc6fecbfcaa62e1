/*
 * Formats endpoints and system errors the way server messages show them, and routes ServerCore's
 * logging: a message goes to the errorLog callback when set, otherwise to standard error, and a
 * connection failure with no failureLog callback becomes one logged line.
 */
#include "server/http_connection.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "base/host_port.hpp"

namespace tessaline::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string endpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  // A dual-stack listener sees IPv4 peers as IPv4-mapped IPv6 addresses; these are shown as plain
  // IPv4.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return joinHostPort(a.to_string(), std::to_string(ep.port()));
}

std::string systemErrorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  // Only a leading capital followed by a non-capital is lowered, so a message that starts with an
  // acronym keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() == 1 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

void ServerCore::log(std::string_view message) const {
  if (options.errorLog) {
    options.errorLog(message);
  } else {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  }
}

void ServerCore::logFailure(std::string_view remoteAddr, std::string_view what) const {
  if (options.failureLog) {
    options.failureLog(remoteAddr, what);
  } else {
    log(fmt::format("http: connection from {} failed: {}", remoteAddr, what));
  }
}

}  // namespace tessaline::net
