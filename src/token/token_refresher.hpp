#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "token/token.hpp"

namespace tessaline {

class Logger;
class StopSignal;
class TokenStore;

// When a token is due for renewal: `fraction` of its buffered lifetime after
// issue, at least one second after it; now when no token is held.
SystemTime refreshDue(const TokenPtr& token, double fraction, SystemTime now);

// Renews the held token ahead of its expiry until `stop` is given, backing
// off after failures. Reads the configuration in force on every pass.
boost::asio::awaitable<void> runTokenRefresher(TokenStore& store,
                                               std::function<ConfigPtr()> loadConfig,
                                               StopSignal& stop, Logger log,
                                               std::function<SystemTime()> clock = {});

}  // namespace tessaline
