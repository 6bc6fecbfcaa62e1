#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/proxy_selector.hpp"
#include "secrets/env_secrets.hpp"

namespace boost::asio {
class io_context;
}

namespace tessaline {

// What every cloud back-end is made with: the event loop its client runs on,
// the process environment its vendor's client reads, and the connection
// settings of the back-ends (proxies from the environment, the system's roots
// plus SSL_CERT_FILE / SSL_CERT_DIR).
// A uniformly drawn fraction in [0, 1), from a generator per thread.
double uniformRandom();

struct BackendSettings {
  boost::asio::io_context* io = nullptr;
  EnvGetter getenv = processEnvVar;
  net::ProxySelector proxies;
  std::shared_ptr<const std::string> trustedRoots;  // null: the system's roots
  // When set, fills an unset `trustedRoots` as the first back-end is made:
  // reading the trust store loads the TLS client and its libraries, which a
  // process without back-ends does without.
  std::function<std::shared_ptr<const std::string>()> trustStore;
  // Replaces the per-attempt time-out of every back-end when set (tests).
  std::optional<std::chrono::milliseconds> attemptTimeout;
  // Scales the waits between attempts (tests make them short).
  double backoffScale = 1.0;
  // Random fraction source for jittered waits; [0, 1).
  std::function<double()> random = uniformRandom;
};

// The settings of a running process: its environment, its proxy variables
// and its trust store.
BackendSettings processBackendSettings(boost::asio::io_context& io);

}  // namespace tessaline
