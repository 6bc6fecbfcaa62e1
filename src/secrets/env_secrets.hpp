#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "secrets/secret_manager.hpp"

namespace tessaline {

// Reads one environment variable: nullopt when it is not set, which differs
// from a variable set to the empty string.
using EnvGetter = std::function<std::optional<std::string>(std::string_view)>;

// The process environment.
std::optional<std::string> processEnvVar(std::string_view name);

// The value of a variable, empty when it is unset.
std::string envOrEmpty(const EnvGetter& getenv, std::string_view name);

// The back-end bound to the alias "env": a secret is an environment variable.
class EnvSecrets : public SecretManager {
 public:
  explicit EnvSecrets(EnvGetter getenv) : getenv_(std::move(getenv)) {}
  boost::asio::awaitable<Result<std::string>> GetSecret(std::string name) override;

 private:
  EnvGetter getenv_;
};

}  // namespace tessaline
