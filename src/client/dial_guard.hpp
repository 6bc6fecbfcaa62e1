#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "client/transport_settings.hpp"

namespace tessaline::net {

// The addresses a host stands for without asking the resolver: an IP
// literal, or loopback for names under "localhost" (RFC 6761, section 6.3),
// as curl has them; nullopt for a name that needs a lookup.
std::optional<std::vector<boost::asio::ip::address>> addressesWithoutLookup(std::string_view host);

// The failure of a connection the dial guard refused with `why`:
// "dial ADDRESS:PORT: why", wrapping both `why` and errDialBlocked.
Error refusedDial(const DialTarget& target, const Error& why);

}  // namespace tessaline::net
