/*
 * Collects the remarks for settings that load but are risky or deprecated: a set relay.type, the
 * password grant, and plain HTTP on a host that isn't loopback. isLoopbackHost decides the last of
 * these from the configured host.
 */
#include "startup/config_warnings.hpp"

#include "base/ip_prefix.hpp"

namespace tessaline {

bool isLoopbackHost(std::string_view host) {
  // The match is exact, so "LOCALHOST" is not treated as loopback here.
  if (host == "localhost") return true;
  if (host.empty() || host.find('/') != std::string_view::npos ||
      host.find('%') != std::string_view::npos ||
      host.find_first_of(" \t\r\n") != std::string_view::npos) {
    return false;
  }
  auto addr = parsePrefixOrAddr(host);
  if (!addr) return false;
  static const IPPrefix v4Loopback = *parsePrefixOrAddr("127.0.0.0/8");
  static const IPPrefix v6Loopback = *parsePrefixOrAddr("::1/128");
  // The address is 4 bytes for IPv4 and 16 bytes for IPv6.
  std::string_view bytes(reinterpret_cast<const char*>(addr->bytes.data()), addr->v6 ? 16 : 4);
  return v4Loopback.contains(bytes) || v6Loopback.contains(bytes);
}

std::vector<std::string> configWarnings(const Config& config) {
  std::vector<std::string> warnings;
  if (!config.Relay.Type.empty()) {
    warnings.emplace_back(
        "relay.type is deprecated and has no effect; the body format follows the incoming "
        "Content-Type");
  }
  if (config.Login && config.Login->GrantType == "password") {
    warnings.emplace_back(
        "login.grant_type \"password\" sends a user's password to the identity provider and is "
        "deprecated by OAuth 2.0 Security Best Current Practice (RFC 9700); use client_credentials "
        "or jwt where the provider supports them");
  }
  // An empty Host is not loopback, so an unset host with no certificate gets this warning.
  if (config.TLS.CertFile.empty() && !isLoopbackHost(config.Host)) {
    warnings.emplace_back(
        "the relay port serves plain HTTP on a non-loopback address; set tls.cert_file and "
        "tls.key_file, or make sure a TLS-terminating proxy is the only way to reach it");
  }
  return warnings;
}

}  // namespace tessaline
