/*
 * Fills unset limits of a decoded configuration with defaults and settles the health and metrics
 * paths and the admin port. applyDefaults sets each limit in place, then derives or checks the
 * write timeout from the token wait and relay timeouts. normaliseEndpoints defaults every path,
 * then refuses bad, shared or root paths of enabled endpoints. Both stop at the first fault and
 * keep the changes already made.
 */
#include "config/config_defaults.hpp"

#include <map>

#include "base/text.hpp"

namespace tessaline {

namespace {

void defaultIfUnset(int64_t& value, int64_t fallback) {
  // Zero and negatives both count as unset, so a 0 in the file yields the fallback rather than
  // disabling the limit.
  if (value <= 0) value = fallback;
}

bool isEndpointPath(std::string_view path) {
  return !path.empty() && path.front() == '/' && !containsAny(path, " {}");
}

}  // namespace

Status applyDefaults(Config& cfg) {
  defaultIfUnset(cfg.TokenWaitTimeout, 30);
  defaultIfUnset(cfg.Relay.Timeout, kDefaultRelayTimeout);
  if (cfg.Login) defaultIfUnset(cfg.Login->Timeout, 10);
  if (cfg.Refresh) defaultIfUnset(cfg.Refresh->Timeout, 10);
  defaultIfUnset(cfg.MaxRequestBodyBytes, kDefaultMaxRequestBodyBytes);
  ServerConfig& srv = cfg.Server;
  defaultIfUnset(srv.ReadHeaderTimeout, 10);
  defaultIfUnset(srv.ReadTimeout, 60);
  defaultIfUnset(srv.IdleTimeout, 120);
  defaultIfUnset(srv.ShutdownTimeout, 15);
  // Here 0 is a valid delay, so only negatives are clamped, and to 0 rather than to a default.
  if (srv.ShutdownDelay < 0) srv.ShutdownDelay = 0;
  defaultIfUnset(srv.MaxHeaderBytes, 1048576);
  defaultIfUnset(srv.MaxHeaderBytesInFlight, kDefaultMaxHeaderBytesInFlight);
  // Both values are positive here and come from 64-bit integers of a file,
  // so the sum is computed without overflow by saturating.
  int64_t needed = cfg.TokenWaitTimeout > INT64_MAX - cfg.Relay.Timeout
                       ? INT64_MAX
                       : cfg.TokenWaitTimeout + cfg.Relay.Timeout;
  // Example: a token wait of 30 and a relay timeout of 60 give 90, so an unset write timeout
  // becomes 95, while an explicit 80 fails and 90 passes.
  if (srv.WriteTimeout <= 0) {
    srv.WriteTimeout = needed > INT64_MAX - 5 ? INT64_MAX : needed + 5;
  } else if (srv.WriteTimeout < needed) {
    return fail("server.write_timeout (" + std::to_string(srv.WriteTimeout) +
                "s) must be at least token_wait_timeout + relay.timeout (" +
                std::to_string(needed) + "s), otherwise slow but valid requests are cut off");
  }
  return {};
}

Status normaliseEndpoints(Config& cfg) {
  struct Endpoint {
    std::string_view key;
    std::string* path;
    std::string_view fallback;
    bool enabled;
  };
  const Endpoint endpoints[] = {
      {"health.liveness_path", &cfg.Health.LivenessPath, "/healthz", cfg.Health.enabled()},
      {"health.readiness_path", &cfg.Health.ReadinessPath, "/readyz", cfg.Health.enabled()},
      {"metrics.path", &cfg.Metrics.Path, "/metrics", cfg.Metrics.enabled()},
  };
  // Runs for disabled endpoints too, so each path ends non-blank; only enabled ones are validated
  // below.
  for (const Endpoint& e : endpoints) {
    *e.path = std::string(trimSpace(*e.path));
    if (e.path->empty()) *e.path = e.fallback;
  }
  // Maps each claimed path to the key that claimed it, so a clash message names both keys, the
  // earlier one first.
  std::map<std::string, std::string_view> seenPaths;
  for (const Endpoint& e : endpoints) {
    if (!e.enabled) continue;
    if (!isEndpointPath(*e.path)) {
      return fail(std::string(e.key) + " " + quote(*e.path) + " must be a path starting with /");
    }
    if (auto it = seenPaths.find(*e.path); it != seenPaths.end()) {
      return fail(std::string(it->second) + " and " + std::string(e.key) + " are both " +
                  quote(*e.path));
    }
    seenPaths.emplace(*e.path, e.key);
  }
  if (cfg.AdminPort > 65535 || cfg.AdminPort < 0) {
    return fail("admin_port " + std::to_string(cfg.AdminPort) + " is not a valid port");
  }
  if (cfg.AdminPort != 0 && cfg.AdminPort == cfg.Port) {
    return fail("admin_port must differ from port (" + std::to_string(cfg.Port) + ")");
  }
  // Without an admin port the endpoints share the relay port, whose root
  // route belongs to the relay handler.
  if (cfg.AdminPort == 0) {
    for (const Endpoint& e : endpoints) {
      if (e.enabled && *e.path == "/") {
        return fail(std::string(e.key) + " " + quote(*e.path) +
                    " is the relay's own route; choose another path or set admin_port");
      }
    }
  }
  return {};
}

}  // namespace tessaline
