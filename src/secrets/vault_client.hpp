#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "secrets/backend_settings.hpp"
#include "secrets/service_client.hpp"

namespace tessaline {

// The settings a Vault client takes from the standard Vault variables, with
// their customary defaults.
struct VaultClientSettings {
  std::string address = "https://127.0.0.1:8200";
  std::string token;
  std::string nameSpace;
  std::chrono::milliseconds timeout{60'000};        // per attempt
  int maxRetries = 2;                               // attempts after the first
  std::shared_ptr<const std::string> trustedRoots;  // null: the back-ends' roots

  // VAULT_ADDR (VAULT_AGENT_ADDR wins), VAULT_TOKEN, VAULT_NAMESPACE,
  // VAULT_CLIENT_TIMEOUT, VAULT_MAX_RETRIES, VAULT_CACERT / VAULT_CACERT_BYTES /
  // VAULT_CAPATH (which replace the other roots) and VAULT_SKIP_VERIFY, which
  // is refused when true: the server's certificate is always checked.
  static Result<VaultClientSettings> fromEnvironment(const EnvGetter& getenv);
};

// Vault's "VAULT_CLIENT_TIMEOUT" form: whole seconds ("30") or a duration with
// units ("1m30s", "500ms").
std::optional<std::chrono::milliseconds> parseVaultDuration(std::string_view text);

// A small client of Vault's HTTP API: every request carries the token and the
// namespace, and is retried on transport failures, 412, 429 and 5xx other
// than 501, as the official client does.
class VaultClient {
 public:
  // Fails when the address is not an http(s) URL.
  static Result<std::unique_ptr<VaultClient>> make(VaultClientSettings settings,
                                                   const BackendSettings& backend);

  void setToken(std::string token) { settings_.token = std::move(token); }
  void setNamespace(std::string ns) { settings_.nameSpace = std::move(ns); }

  // A logical write (login); the decoded answer body.
  boost::asio::awaitable<Result<nlohmann::json>> write(std::string path,
                                                       const nlohmann::json& data);
  // A logical read: nullopt when Vault answers 404 with nothing in it.
  boost::asio::awaitable<Result<std::optional<nlohmann::json>>> read(std::string path);

 private:
  VaultClient(VaultClientSettings settings, std::string origin, std::string basePath,
              const BackendSettings& backend);
  net::HttpRequest request(std::string method, const std::string& path) const;
  RetryPolicy policy() const;

  VaultClientSettings settings_;
  std::string origin_;    // scheme://authority
  std::string basePath_;  // the address's own path
  double backoffScale_;
  std::function<double()> random_;
  ServiceClient http_;
};

}  // namespace tessaline
