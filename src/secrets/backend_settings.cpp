/*
 * Supplies per-thread random fractions and builds the back-end settings of a running process from
 * its environment.
 */
#include "secrets/backend_settings.hpp"

#include <random>

#include "secrets/service_client.hpp"

namespace tessaline {

double uniformRandom() {
  thread_local std::mt19937_64 gen(std::random_device{}());
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

namespace asio = boost::asio;

BackendSettings processBackendSettings(asio::io_context& io) {
  BackendSettings s;
  s.io = &io;
  s.getenv = processEnvVar;
  s.proxies = net::ProxySelector(net::ProxyEnvironment::fromProcess());
  // The lambda captures its own copy of the getter, so the deferred trust-store read does not
  // depend on this settings object.
  s.trustStore = [getenv = s.getenv] { return serviceTrustedRoots(getenv); };
  return s;
}

}  // namespace tessaline
