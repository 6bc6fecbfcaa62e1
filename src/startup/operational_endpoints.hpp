#pragma once

#include <functional>

#include "base/error.hpp"
#include "config/config.hpp"
#include "ops/health.hpp"
#include "ops/metrics_registry.hpp"
#include "server/router.hpp"

namespace tessaline {

// What the operational endpoints read while they answer.
struct OperationalState {
  const Lifecycle& lifecycle;
  // The token's state for readiness (used unless a fixed token is set).
  std::function<TokenStatus()> tokenStatus;
  const MetricsRegistry& metrics;
};

// Registers the enabled liveness, readiness and metrics paths on `router`,
// bound to `config` (the record in force at registration).
Status registerOperationalEndpoints(net::Router& router, const Config& config,
                                    OperationalState state);

}  // namespace tessaline
