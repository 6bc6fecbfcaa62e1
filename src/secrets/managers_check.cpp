/*
 * Validates the secrets_managers section offline. Each alias is checked in turn, and the walk
 * stops at the first error. Per-type helpers handle Azure and Vault entries; an entry with neither
 * section passes without further checks here.
 */
#include "secrets/managers_check.hpp"

#include <cstdlib>

#include "base/text.hpp"

namespace tessaline {

namespace {

Status checkAzure(const std::string& alias, const AzureConfig& az) {
  if (az.VaultURL.empty()) return fail("secrets_managers." + alias + ": vault_url is required");
  // Setting either tenant_id or client_secret_env asks for a service principal, which then needs
  // all three fields; a client_id alone passes.
  bool servicePrincipal = !az.TenantID.empty() || !az.ClientSecretEnv.empty();
  if (servicePrincipal &&
      (az.TenantID.empty() || az.ClientID.empty() || az.ClientSecretEnv.empty())) {
    return fail("secrets_managers." + alias +
                ": a service principal needs tenant_id, client_id and client_secret_env");
  }
  return {};
}

Status checkVault(const std::string& alias, const VaultConfig& vault, const EnvLookup& getenv) {
  const std::string prefix = "secrets_managers." + alias + ": ";
  // The VAULT_ADDR fallback is read through the injected lookup, so tests can supply it.
  if (vault.Address.empty() && getenv("VAULT_ADDR").empty()) {
    return fail(prefix + "address is required (or set VAULT_ADDR)");
  }
  if (vault.KVVersion < 0 || vault.KVVersion > 2) {
    return fail(prefix + "kv_version must be 1 or 2");
  }
  if (!vault.Auth) return {};
  const VaultAuthConfig& auth = *vault.Auth;
  // A token login needs no extra field here. An empty or unknown type falls through to the final
  // error.
  if (auth.Type == "token") return {};
  if (auth.Type == "approle") {
    if (auth.RoleID.empty() || auth.SecretIDEnv.empty()) {
      return fail(prefix + "approle auth requires role_id and secret_id_env");
    }
    return {};
  }
  if (auth.Type == "kubernetes") {
    if (auth.Role.empty()) return fail(prefix + "kubernetes auth requires role");
    return {};
  }
  return fail(prefix + "unsupported auth type " + quote(auth.Type) +
              " (valid: approle, token, kubernetes)");
}

}  // namespace

// Maps an unset variable to the empty string, so unset and set-but-empty are treated the same.
std::string processEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? std::string(v) : std::string();
}

Status validateSecretsManagers(
    const std::map<std::string, std::optional<SecretsManagerConfig>>& managers,
    const EnvLookup& getenv) {
  for (const auto& [alias, entry] : managers) {
    // The alias env is taken by the built-in environment back-end that resolveSecrets adds to
    // every pass.
    if (alias == "env") {
      return fail("secrets_managers: " + quote(alias) +
                  " is reserved for environment variables (${env:NAME}); choose another alias");
    }
    if (!entry) return fail("secrets_managers." + alias + " is empty");
    if (entry->Azure) {
      if (auto st = checkAzure(alias, *entry->Azure); !st) return st;
    } else if (entry->Vault) {
      if (auto st = checkVault(alias, *entry->Vault, getenv); !st) return st;
    }
  }
  return {};
}

}  // namespace tessaline
