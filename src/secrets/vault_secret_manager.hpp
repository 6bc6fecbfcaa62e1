#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "config/config.hpp"
#include "secrets/backend_settings.hpp"
#include "secrets/secret_manager.hpp"
#include "secrets/vault_client.hpp"

namespace tessaline {

// Secrets of a Vault KV engine (version 1 or 2). A secret's value is its data
// object as compact JSON text, members by name.
class VaultSecretManager : public SecretManager {
 public:
  VaultSecretManager(std::unique_ptr<VaultClient> client, std::string mount, int kvVersion)
      : client_(std::move(client)), mount_(std::move(mount)), kvVersion_(kvVersion) {}
  boost::asio::awaitable<Result<std::string>> GetSecret(std::string name) override;

 private:
  std::unique_ptr<VaultClient> client_;
  std::string mount_;
  int kvVersion_;
};

// Makes the client from the standard Vault variables and the section, and
// logs in as the "auth" section says.
boost::asio::awaitable<Result<SecretManagerPtr>> NewVaultSecretManager(
    const VaultConfig& config, const BackendSettings& backend);

// Logs the client in: AppRole, Kubernetes or a token from the environment;
// without an auth section the client keeps the token of its defaults.
boost::asio::awaitable<Status> vaultLogin(VaultClient& client,
                                          const std::optional<VaultAuthConfig>& auth,
                                          const EnvGetter& getenv);

// A mount path with its leading and trailing slashes removed, or `fallback`
// when nothing is left.
std::string trimMount(std::string_view mount, std::string_view fallback);

}  // namespace tessaline
