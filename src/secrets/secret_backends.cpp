/*
 * Builds the factory that turns each configured entry into its back-end by type, with every
 * back-end sharing one settings object.
 */
#include "secrets/secret_backends.hpp"

#include <mutex>

#include "secrets/aws_secret_manager.hpp"
#include "secrets/azure_secret_manager.hpp"
#include "secrets/vault_secret_manager.hpp"

namespace tessaline {

namespace asio = boost::asio;

SecretManagerFactory secretManagerFactory(BackendSettings settings) {
  // The settings and the once flag live on the heap, so every copy of the returned function shares
  // them and one flag.
  auto shared = std::make_shared<BackendSettings>(std::move(settings));
  auto trustStoreRead = std::make_shared<std::once_flag>();
  return [shared, trustStoreRead](
             const SecretsManagerConfig& entry) -> asio::awaitable<Result<SecretManagerPtr>> {
    std::call_once(*trustStoreRead, [&] {
      if (!shared->trustedRoots && shared->trustStore) shared->trustedRoots = shared->trustStore();
    });
    if (entry.Type == "hashicorp_vault" && entry.Vault) {
      co_return co_await NewVaultSecretManager(*entry.Vault, *shared);
    }
    if (entry.Type == "aws_secrets_manager") {
      // An AWS entry without its section is made with default AWS settings; Vault and Azure
      // entries need their sections present.
      co_return NewAWSSecretManager(entry.AWS.value_or(AWSConfig{}), *shared);
    }
    if (entry.Type == "azure_key_vault" && entry.Azure) {
      co_return NewAzureSecretManager(*entry.Azure, *shared);
    }
    co_return fail("unsupported secret manager type: " + entry.Type);
  };
}

}  // namespace tessaline
