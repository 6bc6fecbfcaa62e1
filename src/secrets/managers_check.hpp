#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/config.hpp"

namespace tessaline {

// Reads one environment variable; empty when unset.
using EnvLookup = std::function<std::string(std::string_view)>;

// The process environment.
std::string processEnv(std::string_view name);

// Checks the "secrets_managers" section without contacting any service:
// the reserved alias "env", null entries, and the settings each back-end
// needs (VAULT_ADDR is looked up through `getenv` when a Vault entry has no
// address). Entries are checked in alias order; the first fault is returned.
Status validateSecretsManagers(
    const std::map<std::string, std::optional<SecretsManagerConfig>>& managers,
    const EnvLookup& getenv = processEnv);

}  // namespace tessaline
