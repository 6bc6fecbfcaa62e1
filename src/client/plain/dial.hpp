#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "client/transport_settings.hpp"

namespace tessaline::net::detail {

// What a connection is opened to: the target itself, or the proxy in front
// of it.
struct Endpoint {
  std::string host;
  std::string port;
  bool toProxy = false;
};

// Resolves `to` and connects `socket` to the first of its addresses that
// takes the connection, asking the dial guard about every address before
// connecting to it; all within `limit`. The socket comes out ready for the
// exchange: no delay, non-blocking, with keep-alive probes. Protocols on top
// of TCP (a handshake, say) start from there. `socket` is shared with
// whatever owns it, which the time-out may outlive.
boost::asio::awaitable<Status> dial(std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                    const Endpoint& to, const TransportSettings& settings,
                                    std::chrono::steady_clock::time_point limit);

}  // namespace tessaline::net::detail
