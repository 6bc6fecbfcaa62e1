#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "config/config.hpp"
#include "ops/logging.hpp"
#include "secrets/secret_resolver.hpp"

namespace tessaline {

class SecretRegistry;

// What preparing a record needs: where secrets come from, the registry that
// hides them, the log, the check of the login settings (which belongs to
// the token subsystem, above this one) and what is compiled from the
// resolved values for requests (the relay plan, of the relay subsystem).
struct SecretPreparation {
  SecretSources sources;
  SecretRegistry& registry;
  Logger log;
  std::function<Status(const std::optional<LoginConfig>&)> checkLogin;
  std::function<void(Config&)> compile;
};

// Registers the configuration's own credentials: the relay API key and fixed
// token and the login secrets are hidden; a configured refresh token is
// masked like an obtained one.
void registerConfigSecrets(const Config& config, SecretRegistry& registry);

// Makes a loaded record usable: resolves its placeholders, registers its own
// secrets for redaction, checks the login settings with the resolved values
// and compiles what requests use of them.
boost::asio::awaitable<Status> prepareSecrets(Config& config, const SecretPreparation& prep);

// Loads a record from bytes (parsing, overrides, checks, defaults).
using ConfigLoader = std::function<Result<std::shared_ptr<Config>>(std::string_view bytes)>;
// Builds a new, prepared record.
using ConfigRebuild = std::function<boost::asio::awaitable<Result<ConfigPtr>>()>;

// A rebuild over the configuration file's content as read at start-up: the
// file is not read again, so edits take effect only after a restart. `prep`
// must outlive the returned function.
ConfigRebuild configRebuilder(std::string fileContent, ConfigLoader load,
                              const SecretPreparation& prep);

}  // namespace tessaline
