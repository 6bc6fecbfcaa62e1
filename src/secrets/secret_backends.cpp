#include "secrets/secret_backends.hpp"

#include <mutex>
#include <random>

#include "secrets/aws_secret_manager.hpp"
#include "secrets/azure_secret_manager.hpp"
#include "secrets/service_client.hpp"
#include "secrets/vault_secret_manager.hpp"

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
  s.trustStore = [getenv = s.getenv] { return serviceTrustedRoots(getenv); };
  return s;
}

SecretManagerFactory secretManagerFactory(BackendSettings settings) {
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
      co_return NewAWSSecretManager(entry.AWS.value_or(AWSConfig{}), *shared);
    }
    if (entry.Type == "azure_key_vault" && entry.Azure) {
      co_return NewAzureSecretManager(*entry.Azure, *shared);
    }
    co_return fail("unsupported secret manager type: " + entry.Type);
  };
}

}  // namespace tessaline
