#pragma once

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
// request, its relay plan compiled): API key, body limit, token, target, the upstream request built
// from the templates, and the upstream answer streamed back. Every outcome
// ends with the request metrics and the access-log line.
net::Task<void> relayHandler(net::Exchange& exchange, ConfigPtr config,
                             const RelayContext& context);

}  // namespace tessaline
