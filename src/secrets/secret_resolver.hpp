#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "config/config.hpp"
#include "secrets/env_secrets.hpp"
#include "secrets/secret_manager.hpp"

namespace tessaline {

class Logger;
class SecretRegistry;

// Makes the back-end of one "secrets_managers" entry (a Vault back-end logs
// in here). The entry is taken as it stands in the record.
using SecretManagerFactory =
    std::function<boost::asio::awaitable<Result<SecretManagerPtr>>(const SecretsManagerConfig&)>;

// What a resolution pass needs from the process.
struct SecretSources {
  SecretManagerFactory makeManager;
  EnvGetter getenv;  // the "env" back-end's environment
};

// One resolution pass: the back-ends by alias and the secrets fetched so far.
// Every value fetched and every value substituted is registered for
// redaction before anything else can see it.
class SecretResolver {
 public:
  using Managers = std::map<std::string, SecretManager*, std::less<>>;

  SecretResolver(Managers managers, SecretRegistry& registry);

  // The text with its placeholders replaced. A placeholder whose alias has no
  // back-end stays as written; after the first failure the rest stay too, and
  // that failure is returned.
  boost::asio::awaitable<Result<std::string>> resolveString(std::string text);

  // The value of one placeholder: the secret through the cache, or its member
  // `key` when the key is not empty.
  boost::asio::awaitable<Result<std::string>> lookup(std::string_view alias, SecretManager& manager,
                                                     std::string name, std::string key);

  int count() const { return count_; }
  std::size_t fetches() const { return cache_.size(); }

 private:
  Managers managers_;
  SecretRegistry& registry_;
  std::map<std::string, std::string, std::less<>> cache_;  // alias NUL name -> raw text
  int count_ = 0;
};

// Builds the back-ends of `config`, replaces every placeholder in the record
// in place and logs the summary. On failure the record may be partly
// resolved and must be discarded.
boost::asio::awaitable<Status> resolveSecrets(Config& config, const SecretSources& sources,
                                              SecretRegistry& registry, const Logger& log);

}  // namespace tessaline
