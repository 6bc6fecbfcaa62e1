/*
 * Registers the liveness, readiness and metrics routes on a router when the configuration enables
 * them, stopping at the first registration that fails and returning its status. Health answers are
 * JSON marked no-store, and readiness reads the lifecycle and the token status at each request.
 */
#include "startup/operational_endpoints.hpp"

#include "ops/metrics_handler.hpp"

namespace tessaline {

namespace {

void writeHealth(net::Exchange& ex, const HealthAnswer& answer) {
  ex.setHeader("Cache-Control", "no-store");
  ex.respond(answer.status, "application/json", answer.body);
}

}  // namespace

Status registerOperationalEndpoints(net::Router& router, const Config& config,
                                    OperationalState state) {
  if (config.Health.enabled()) {
    auto live = router.handle(config.Health.LivenessPath, net::syncHandler([](net::Exchange& ex) {
                                writeHealth(ex, livenessAnswer());
                              }));
    if (!live) return live;
    // Decided once at registration: with a fixed token, readiness reports it as fixed and never
    // calls tokenStatus.
    const bool fixed = !config.Relay.FixedToken.empty();
    auto ready = router.handle(
        config.Health.ReadinessPath, net::syncHandler([state, fixed](net::Exchange& ex) {
          TokenStatus token = fixed ? TokenStatus{"fixed", std::nullopt} : state.tokenStatus();
          writeHealth(ex, readinessAnswer(state.lifecycle, token));
        }));
    if (!ready) return ready;
  }
  if (config.Metrics.enabled()) {
    const MetricsRegistry& registry = state.metrics;
    // Captured by reference, so the registry must outlive the router.
    return router.handle(config.Metrics.Path, net::syncHandler([&registry](net::Exchange& ex) {
                           ex.respond(200, kMetricsContentType, renderMetrics(registry));
                         }));
  }
  return {};
}

}  // namespace tessaline
