#include "secrets/env_secrets.hpp"

#include <cstdlib>

namespace tessaline {

std::optional<std::string> processEnvVar(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string envOrEmpty(const EnvGetter& getenv, std::string_view name) {
  return getenv(name).value_or(std::string());
}

boost::asio::awaitable<Result<std::string>> EnvSecrets::GetSecret(std::string name) {
  // A name holding NUL could never be set, and getenv would cut it short.
  std::optional<std::string> value;
  if (name.find('\0') == std::string::npos) value = getenv_(name);
  if (!value) co_return fail("environment variable " + name + " is not set");
  co_return std::move(*value);
}

}  // namespace tessaline
