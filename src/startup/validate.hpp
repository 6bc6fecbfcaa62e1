#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/config.hpp"

namespace tessaline {

// TLS protocol versions as they appear on the wire.
inline constexpr int tlsVersion12 = 0x0303;
inline constexpr int tlsVersion13 = 0x0304;

// Checks the "relay" section and normalises it in place: method (upper case,
// default GET), mode (lower case, default passthrough) and, in parameter
// mode, url_param, allowed_hosts and the derived allowedNets.
Status validateRelay(RelayConfig& relay);

// Checks the top-level settings and the login, refresh, token and tls
// sections (the section validators may normalise their sections). Runs
// before the defaults are applied, so it sees the values as written.
Status validateConfig(Config& cfg);

Status validateTLS(const TLSConfig& tls);

// The lowest TLS version the relay port accepts: tlsVersion12 for "" or
// "1.2", tlsVersion13 for "1.3".
Result<int> minTLSVersion(const TLSConfig& tls);

}  // namespace tessaline
