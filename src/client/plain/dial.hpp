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
// connecting to it; all by `limit`. The socket comes out ready for the
// exchange: no delay, non-blocking, with keep-alive probes; a protocol that
// starts with a handshake of its own starts from there. The time-out's
// handler may run after the dial has ended: it reaches the socket only
// while the socket's owner, which `socket` shares, is alive.
boost::asio::awaitable<Status> dial(std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                    const Endpoint& to, const TransportSettings& settings,
                                    std::chrono::steady_clock::time_point limit);

}  // namespace tessaline::net::detail
