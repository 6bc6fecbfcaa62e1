/*
 * Holds the decoded configuration as plain records whose upper-case members match the JSON keys
 * listed in config_decode.cpp; allowedNets, trustedNets and relayPlan have no key and are derived
 * rather than decoded. Optional members tell an absent key from a given zero or false, and small
 * accessors apply the defaults. The finished record is shared read-only through ConfigPtr.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ip_prefix.hpp"

namespace tessaline {

// Only held through relayPlan's shared_ptr, so a declaration is enough here.
struct RelayPlan;  // relay/relay_plan.hpp

// Header and parameter maps keep their keys in ascending order.
using StringMap = std::map<std::string, std::string>;

// Integer limits for the listening server; each stays 0 when its key is absent.
struct ServerConfig {
  int64_t ReadHeaderTimeout = 0;
  int64_t ReadTimeout = 0;
  int64_t WriteTimeout = 0;
  int64_t IdleTimeout = 0;
  int64_t ShutdownTimeout = 0;
  int64_t ShutdownDelay = 0;
  int64_t MaxHeaderBytes = 0;
  int64_t MaxHeaderBytesInFlight = 0;
};

struct RelayConfig {
  std::string Mode;
  std::string URLParam;
  std::vector<std::string> AllowedHosts;
  std::vector<std::string> AllowedNetworks;
  std::vector<IPPrefix> allowedNets;  // derived from AllowedNetworks
  std::string URL;
  std::string Data;
  std::string Method;
  std::string FixedToken;
  std::string Type;
  bool PushHeaders = false;
  std::vector<std::string> ForwardHeaders;
  std::vector<std::string> StripHeaders;
  StringMap Headers;
  StringMap Parameters;
  int64_t Timeout = 0;
  bool FollowRedirects = false;
};

struct LoginConfig {
  std::string User;
  std::string Password;
  std::string AuthString;
  std::string ClientID;
  std::string ClientSecret;
  std::string GrantType;
  std::string Scope;
  std::string Audience;
  std::string Resource;
  std::string ClientAuth;
  std::string JWTKey;
  std::string JWTIssuer;
  std::string JWTAudience;
  std::string JWTGrantType;
  std::string JWTAlgorithm;
  std::string JWTPrivateKey;
  std::string JWTPrivateKeyFile;
  std::string JWTKeyID;
  std::string JWTSubject;
  std::string JWTScope;
  int64_t JWTLifetime = 0;
  // Extra assertion claims; a JSON object (null when absent).
  nlohmann::json JWTClaims;
  std::string Data;
  std::string Method;
  std::string URL;
  StringMap Headers;
  StringMap Parameters;  // response mapping: logical name -> member name
  int64_t RetryAttempts = 0;
  int64_t RetryInterval = 0;
  int64_t RetryMaxInterval = 0;
  int64_t Timeout = 0;
};

struct RefreshConfig {
  std::string Token;
  std::string Data;
  std::string Method;
  std::string URL;
  StringMap Headers;
  StringMap Parameters;
  int64_t Timeout = 0;
};

struct TokenConfig {
  // Optional so that a given 0 survives: expiryBuffer() gives 10 only when the key was absent,
  // while DefaultLifetime and RefreshAt cannot tell 0 from absent.
  std::optional<int64_t> ExpiryBuffer;
  int64_t DefaultLifetime = 0;
  std::optional<bool> BackgroundRefresh;
  double RefreshAt = 0;

  // Values in force, defaults applied (seconds / fraction).
  int64_t expiryBuffer() const { return ExpiryBuffer.value_or(10); }
  // Zero and negatives count as unset: 0 or -5 gives 300.
  int64_t defaultLifetime() const { return DefaultLifetime > 0 ? DefaultLifetime : 300; }
  // 0 or -0.2 gives 0.8; any positive value, even one above 1, passes through unchanged.
  double refreshAt() const { return RefreshAt > 0 ? RefreshAt : 0.8; }
};

struct TLSConfig {
  std::string CertFile;
  std::string KeyFile;
  std::string MinVersion;
};

struct HealthConfig {
  // Unset counts as enabled; only an explicit false disables.
  std::optional<bool> Enabled;
  std::string LivenessPath;
  std::string ReadinessPath;
  bool enabled() const { return Enabled.value_or(true); }
};

struct MetricsConfig {
  std::optional<bool> Enabled;
  std::string Path;
  bool enabled() const { return Enabled.value_or(true); }
};

struct AWSConfig {
  std::string Region;
  std::string Profile;
};

struct VaultAuthConfig {
  std::string Type;
  std::string Mount;
  std::string RoleID;
  std::string SecretIDEnv;
  std::string TokenEnv;
  std::string Role;
  std::string TokenPath;
};

struct VaultConfig {
  std::string Address;
  std::string Namespace;
  std::string Mount;
  int64_t KVVersion = 0;
  std::optional<VaultAuthConfig> Auth;
};

struct AzureConfig {
  std::string VaultURL;
  std::string TenantID;
  std::string ClientID;
  std::string ClientSecretEnv;
};

// Decoding sets exactly one of AWS, Vault and Azure, the one matching Type; the other two stay
// nullopt.
struct SecretsManagerConfig {
  std::string Type;
  std::optional<AWSConfig> AWS;
  std::optional<VaultConfig> Vault;
  std::optional<AzureConfig> Azure;
};

struct Config {
  int64_t Port = 0;
  std::string Host;
  std::string APIKey;
  // Login and Refresh are nullopt when not configured, while Relay is always present with its
  // defaults.
  std::optional<LoginConfig> Login;
  std::optional<RefreshConfig> Refresh;
  RelayConfig Relay;
  bool Debug = false;
  std::string LogFile;
  std::string LogLevel;
  std::string LogFormat;
  // Optional so that accessLog() can default to true while an explicit false turns it off.
  std::optional<bool> AccessLog;
  // Aliases in ascending order; a null entry value is kept as "not configured".
  std::map<std::string, std::optional<SecretsManagerConfig>> SecretsManagers;
  int64_t TokenWaitTimeout = 0;
  int64_t MaxRequestBodyBytes = 0;
  ServerConfig Server;
  std::vector<std::string> TrustedProxies;
  int64_t AdminPort = 0;
  HealthConfig Health;
  MetricsConfig Metrics;
  TokenConfig Token;
  int64_t SecretsRefreshInterval = 0;
  TLSConfig TLS;
  std::string CAFile;
  std::vector<IPPrefix> trustedNets;  // derived from TrustedProxies
  // The relay settings compiled for requests, once the record's secrets are
  // resolved; swapped with the record.
  std::shared_ptr<const RelayPlan> relayPlan;

  bool accessLog() const { return AccessLog.value_or(true); }
};

using ConfigPtr = std::shared_ptr<const Config>;

}  // namespace tessaline
