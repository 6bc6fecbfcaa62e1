#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "config/config.hpp"
#include "secrets/azure_credential.hpp"
#include "secrets/backend_settings.hpp"
#include "secrets/secret_manager.hpp"

namespace tessaline {

// The Key Vault REST API version of the get-secret calls.
inline constexpr std::string_view kKeyVaultAPIVersion = "7.5";

// Secrets of an Azure Key Vault, the latest version of each. The first call
// goes without a token; the vault's 401 challenge names the resource to ask a
// token for, which must belong to the vault's own domain.
class AzureSecretManager : public SecretManager {
 public:
  AzureSecretManager(std::string vaultURL, std::unique_ptr<AzureCredential> credential,
                     std::shared_ptr<AzureHttp> http)
      : vaultURL_(std::move(vaultURL)),
        credential_(std::move(credential)),
        http_(std::move(http)) {}
  boost::asio::awaitable<Result<std::string>> GetSecret(std::string name) override;

 private:
  boost::asio::awaitable<Result<ServiceResponse>> send(const std::string& url,
                                                       const std::string& token);
  std::string vaultURL_;
  std::unique_ptr<AzureCredential> credential_;
  std::shared_ptr<AzureHttp> http_;
  std::string scope_;  // from the first challenge
};

Result<SecretManagerPtr> NewAzureSecretManager(const AzureConfig& config,
                                               const BackendSettings& backend);

// The parameters of a "Bearer" WWW-Authenticate challenge (names in lower case).
std::map<std::string, std::string> bearerChallenge(std::string_view header);

}  // namespace tessaline
