#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "client/proxy_selector.hpp"

namespace tessaline::net {

// The numeric destination of a connection the client is about to open.
struct DialTarget {
  std::string address;  // canonical text, "10.0.0.5", "fe80::1"
  std::uint16_t port = 0;
  bool toProxy = false;  // the connection goes to the proxy chosen for the request
};
// Refuses a destination by returning an error; the request then fails with an
// error wrapping both errDialBlocked and the guard's error. Through a proxy it
// is asked about the proxy (toProxy) when dialing, and before that about every
// address of the request's own host, which the proxy will connect to.
using DialGuard = std::function<Status(const DialTarget&)>;

// Settings of one transport: one connection pool and its fixed behaviour.
struct TransportSettings {
  std::chrono::milliseconds connectTimeout{10'000};  // TCP connect and TLS handshake
  std::chrono::seconds keepAlive{30};
  std::chrono::seconds idleConnectionLifetime{90};
  long maxIdleConnections = 100;
  long maxIdleConnectionsPerHost = 20;  // kept by the built-in HTTP/1.1 engine
  std::chrono::milliseconds expectContinueTimeout{1'000};
  bool http2 = true;  // offered over TLS through ALPN
  // Trusted roots as one PEM blob; unset: the system's roots. Build it with
  // trustedRootsWith() so that the system's roots stay in.
  std::shared_ptr<const std::string> trustedRoots;
  ProxySelector proxies;
  DialGuard dialGuard;
  // Plain http:// requests, direct or through an http:// proxy, go over the
  // built-in HTTP/1.1 engine; everything else through libcurl. False sends
  // everything through libcurl.
  bool builtinHttp1 = true;
};

// The system's trusted roots (PEM) followed by `extraPem`. When the system's
// bundle cannot be read, just `extraPem`.
std::string trustedRootsWith(std::string_view extraPem);

}  // namespace tessaline::net
