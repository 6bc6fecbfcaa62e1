/*
 * Turns a loaded configuration into a usable one, and packages that work as a repeatable rebuild
 * for the refresher.
 */
#include "secrets/secret_preparation.hpp"

#include "redact/secret_registry.hpp"

namespace tessaline {

namespace asio = boost::asio;

void registerConfigSecrets(const Config& config, SecretRegistry& registry) {
  registry.registerSecret(config.APIKey);
  registry.registerSecret(config.Relay.FixedToken);
  if (config.Login) {
    registry.registerSecret(config.Login->Password);
    registry.registerSecret(config.Login->ClientSecret);
    registry.registerSecret(config.Login->AuthString);
    registry.registerSecret(config.Login->JWTKey);
    registry.registerSecret(config.Login->JWTPrivateKey);
  }
  if (config.Refresh) registry.registerToken(config.Refresh->Token);
}

asio::awaitable<Status> prepareSecrets(Config& config, const SecretPreparation& prep) {
  // Resolving comes first because the registration, login check and compile steps that follow all
  // need the substituted values, not the placeholders.
  if (auto st = co_await resolveSecrets(config, prep.sources, prep.registry, prep.log); !st) {
    co_return fail(wrap("failed to resolve secrets from managers", st.error()));
  }
  registerConfigSecrets(config, prep.registry);
  if (prep.checkLogin) {
    if (auto st = prep.checkLogin(config.Login); !st) {
      co_return fail(wrap("invalid login configuration", st.error()));
    }
  }
  // Compiling last means it only ever sees a record that passed the login check.
  if (prep.compile) prep.compile(config);
  co_return Status{};
}

ConfigRebuild configRebuilder(std::string fileContent, ConfigLoader load,
                              const SecretPreparation& prep) {
  // The bytes are shared, so copies of the rebuild reuse one buffer. Each call parses a fresh
  // record, which leaves the record in force untouched until it is swapped.
  auto bytes = std::make_shared<const std::string>(std::move(fileContent));
  return [bytes, load = std::move(load), &prep]() -> asio::awaitable<Result<ConfigPtr>> {
    auto loaded = load(*bytes);
    if (!loaded) co_return fail(loaded.error());
    std::shared_ptr<Config> config = std::move(*loaded);
    if (auto st = co_await prepareSecrets(*config, prep); !st) co_return fail(st.error());
    co_return ConfigPtr(std::move(config));
  };
}

}  // namespace tessaline
