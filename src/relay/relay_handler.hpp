#pragma once

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "ops/logging.hpp"
#include "server/exchange.hpp"

namespace tessaline {

class TokenStore;
struct Metrics;
class RelayTransports;
class HeaderBudget;

// What the relay handler shares with the rest of the process.
struct RelayContext {
  TokenStore* tokens = nullptr;  // null when a fixed token is configured
  RelayTransports& transports;
  Metrics& metrics;
  Logger log;
  // The header bytes all requests in flight may hold; null: no limit.
  HeaderBudget* headerBudget = nullptr;
};

// Relays one request with the configuration record `config` (taken once per
// request): API key, body limit, token, target, the upstream request built
// from the templates, and the upstream answer streamed back. Every outcome
// ends with the request metrics and the access-log line.
net::Task<void> relayHandler(net::Exchange& exchange, ConfigPtr config,
                             const RelayContext& context);

// The outgoing method: relay.method trimmed and in upper case, "GET" when
// empty, the incoming method (upper case) for "INHERIT".
std::string relayMethod(std::string_view configured, std::string_view incoming);

}  // namespace tessaline
