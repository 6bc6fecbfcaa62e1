#pragma once

#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "base/ip_prefix.hpp"

namespace tessaline {

// Whether the address lies in one of the trusted ranges (trusted_proxies); an
// IPv4-mapped IPv6 address counts as the IPv4 address it carries.
bool isTrusted(const boost::asio::ip::address& addr, std::span<const IPPrefix> trusted);

// The address of the caller, for the access log and the ${IP} placeholder.
// `peer` is the connection's remote address ("ip:port", "[ip]:port");
// `forwardedFor` the "X-Forwarded-For" header lines in the order received.
// Without trusted ranges, or when the peer is not a trusted proxy, it is the
// peer's host and the header is ignored. Otherwise it is the right-most
// forwarded address that is not trusted (the left-most when all are); the walk
// stops at an element that is not a bare IP address, keeping the last address
// accepted before it. Forwarded addresses are given in canonical form, an
// IPv4-mapped one as plain IPv4.
std::string clientIP(std::string_view peer, std::span<const std::string_view> forwardedFor,
                     std::span<const IPPrefix> trusted);

}  // namespace tessaline
