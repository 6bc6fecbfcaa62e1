#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "config/config.hpp"
#include "secrets/backend_settings.hpp"
#include "secrets/service_client.hpp"

namespace tessaline {

// A source of Microsoft Entra ID access tokens for a scope. Tokens are kept
// for the credential's life (one pass) per scope.
class AzureCredential {
 public:
  virtual ~AzureCredential() = default;
  boost::asio::awaitable<Result<std::string>> getToken(const std::string& scope);

 protected:
  virtual boost::asio::awaitable<Result<std::string>> fetchToken(const std::string& scope) = 0;

 private:
  std::map<std::string, std::string, std::less<>> tokens_;
};

// Statuses worth another attempt: of Entra ID and Key Vault, and of the
// managed identity endpoints (which also answer 404 and 410 while starting).
const std::vector<int>& kServiceRetryStatuses();
const std::vector<int>& kIdentityRetryStatuses();

// The connection a credential's requests go through.
struct AzureHttp {
  explicit AzureHttp(const BackendSettings& backend);
  BackendSettings backend;
  std::shared_ptr<ServiceClient> client;
  RetryPolicy policy(std::chrono::milliseconds attemptTimeout, int maxAttempts,
                     std::vector<int> retryStatuses) const;
};

// Client secret, workload identity (a federated token file), managed identity
// (App Service's IDENTITY_ENDPOINT + IDENTITY_HEADER, else the instance
// metadata service, whose address AZURE_POD_IDENTITY_AUTHORITY_HOST may
// replace), and the default chain of the environment credential (AZURE_TENANT_ID,
// AZURE_CLIENT_ID and AZURE_CLIENT_SECRET), workload identity
// (AZURE_FEDERATED_TOKEN_FILE) and managed identity. The authority is
// AZURE_AUTHORITY_HOST, by default https://login.microsoftonline.com/, and
// must be https.
Result<std::unique_ptr<AzureCredential>> newClientSecretCredential(const std::string& tenant,
                                                                   const std::string& clientID,
                                                                   const std::string& secret,
                                                                   std::shared_ptr<AzureHttp> http);
Result<std::unique_ptr<AzureCredential>> newManagedIdentityCredential(
    const std::string& clientID, std::shared_ptr<AzureHttp> http);
Result<std::unique_ptr<AzureCredential>> newDefaultAzureCredential(std::shared_ptr<AzureHttp> http);

// The credential an "azure_key_vault" entry asks for: a service principal
// when tenant_id, client_id and client_secret_env are set, a user-assigned
// managed identity for client_id alone, else the default chain.
Result<std::unique_ptr<AzureCredential>> azureCredential(const AzureConfig& config,
                                                         std::shared_ptr<AzureHttp> http);

}  // namespace tessaline
