#pragma once

// Internal to the server: an inbound connection, made for the server that
// accepted it (connection.cpp serves it with the pieces that
// connection_types.hpp lists).

#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "server/http_connection.hpp"

namespace tessaline::net {

std::shared_ptr<ConnectionBase> makePlainConnection(std::shared_ptr<ServerCore> server,
                                                    ConnectionSocket socket,
                                                    const boost::asio::ip::tcp::endpoint& peer);
std::shared_ptr<ConnectionBase> makeTlsConnection(
    std::shared_ptr<ServerCore> server, ConnectionSocket socket,
    std::shared_ptr<boost::asio::ssl::context> context, const boost::asio::ip::tcp::endpoint& peer);

}  // namespace tessaline::net
