#pragma once

// Internal to the server: listen addresses in the "host:port" form.

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/host_port.hpp"

namespace tessaline::net {

// The endpoint to listen on: an empty host means every interface (IPv6 with
// IPv4 mapped when the system has IPv6), a name is resolved and its first
// IPv4 address preferred. Errors read "listen tcp: address ...".
Result<boost::asio::ip::tcp::endpoint> resolveListenAddress(boost::asio::io_context& ioc,
                                                            std::string_view address);

}  // namespace tessaline::net
