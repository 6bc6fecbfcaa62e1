/*
 * Checks validateSecretsManagers against maps of configured secrets-manager entries, with
 * VAULT_ADDR supplied through a lookup lambda. The helpers build one entry each: they set its Type
 * string and fill only the matching back-end section, leaving unset fields empty or zero.
 * Validation takes the whole map plus the lookup and returns an expected-like value whose error
 * message names the alias at fault. One test shows complete entries of every kind passing. One
 * shows a Vault address falling back to the environment. A table ties each kind of incomplete
 * entry to its exact message.
 */
#include "secrets/managers_check.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

using Managers = std::map<std::string, std::optional<SecretsManagerConfig>>;

// Every field but the type defaults to empty, so each case passes only the fields its auth type
// needs.
VaultAuthConfig auth(std::string type, std::string roleID = "", std::string secretIDEnv = "",
                     std::string role = "") {
  VaultAuthConfig a;
  a.Type = std::move(type);
  a.RoleID = std::move(roleID);
  a.SecretIDEnv = std::move(secretIDEnv);
  a.Role = std::move(role);
  return a;
}

// A kvVersion of 0 passes validation (v3, v4) alongside 1 and 2, while 3 and -2 fail; a missing
// login leaves Auth unset.
SecretsManagerConfig vault(std::string address, int64_t kvVersion = 0,
                           std::optional<VaultAuthConfig> login = std::nullopt) {
  SecretsManagerConfig e;
  e.Type = "hashicorp_vault";
  e.Vault.emplace();
  e.Vault->Address = std::move(address);
  e.Vault->KVVersion = kvVersion;
  e.Vault->Auth = std::move(login);
  return e;
}

// Validation accepts all three service-principal fields empty (az1) or a client id alone (az2),
// but fails when only some of tenant, client and secret env are given.
SecretsManagerConfig azure(std::string url, std::string tenant = "", std::string client = "",
                           std::string secretEnv = "") {
  SecretsManagerConfig e;
  e.Type = "azure_key_vault";
  e.Azure.emplace();
  e.Azure->VaultURL = std::move(url);
  e.Azure->TenantID = std::move(tenant);
  e.Azure->ClientID = std::move(client);
  e.Azure->ClientSecretEnv = std::move(secretEnv);
  return e;
}

// Any name other than VAULT_ADDR reads as empty, and passing an empty addr makes VAULT_ADDR look
// unset too.
EnvLookup envWith(std::string addr) {
  return [addr](std::string_view name) { return name == "VAULT_ADDR" ? addr : std::string(); };
}

TEST(ValidateSecretsManagers, AcceptsCompleteEntries) {
  // An AWS entry needs nothing beyond an empty section to count as complete.
  SecretsManagerConfig aws;
  aws.Type = "aws_secrets_manager";
  aws.AWS.emplace();
  Managers m{
      {"aws", aws},
      {"az1", azure("https://kv")},
      {"az2", azure("https://kv", "", "mi")},
      {"az3", azure("https://kv", "t", "c", "SECRET")},
      {"v1", vault("http://v", 2)},
      {"v2", vault("http://v", 1, auth("token"))},
      {"v3", vault("http://v", 0, auth("approle", "r", "S"))},
      {"v4", vault("http://v", 0, auth("kubernetes", "", "", "app"))},
  };
  EXPECT_TRUE(validateSecretsManagers(m, envWith("")).has_value());
  // An empty map has nothing to reject and validates.
  EXPECT_TRUE(validateSecretsManagers({}, envWith("")).has_value());
}

TEST(ValidateSecretsManagers, VaultAddressMayComeFromTheEnvironment) {
  // The address is left empty, so the outcome depends only on what the lookup returns for
  // VAULT_ADDR.
  Managers m{{"v", vault("")}};
  EXPECT_TRUE(validateSecretsManagers(m, envWith("http://vault:8200")).has_value());
  auto st = validateSecretsManagers(m, envWith(""));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "secrets_managers.v: address is required (or set VAULT_ADDR)");
}

TEST(ValidateSecretsManagers, NamesTheFault) {
  struct Case {
    Managers managers;
    const char* message;
  };
  // Each map holds a single entry, so the message can only come from that entry; "env" is rejected
  // even though its Azure entry is complete, and auth types are matched case-sensitively, as
  // "AppRole" shows.
  const Case cases[] = {
      {{{"env", azure("https://kv")}},
       "secrets_managers: \"env\" is reserved for environment variables (${env:NAME}); choose "
       "another alias"},
      {{{"gone", std::nullopt}}, "secrets_managers.gone is empty"},
      {{{"az", azure("")}}, "secrets_managers.az: vault_url is required"},
      {{{"az", azure("https://kv", "t")}},
       "secrets_managers.az: a service principal needs tenant_id, client_id and "
       "client_secret_env"},
      {{{"az", azure("https://kv", "", "c", "S")}},
       "secrets_managers.az: a service principal needs tenant_id, client_id and "
       "client_secret_env"},
      {{{"v", vault("http://v", 3)}}, "secrets_managers.v: kv_version must be 1 or 2"},
      {{{"v", vault("http://v", -2)}}, "secrets_managers.v: kv_version must be 1 or 2"},
      {{{"v", vault("http://v", 0, auth("approle", "", "S"))}},
       "secrets_managers.v: approle auth requires role_id and secret_id_env"},
      {{{"v", vault("http://v", 0, auth("kubernetes"))}},
       "secrets_managers.v: kubernetes auth requires role"},
      {{{"v", vault("http://v", 0, auth("AppRole"))}},
       "secrets_managers.v: unsupported auth type \"AppRole\" (valid: approle, token, "
       "kubernetes)"},
  };
  for (const Case& c : cases) {
    auto st = validateSecretsManagers(c.managers, envWith(""));
    // The ASSERT ends the loop at the first case that wrongly passes, printing that case's
    // expected message.
    ASSERT_FALSE(st.has_value()) << c.message;
    EXPECT_EQ(st.error().message(), c.message);
  }
}

}  // namespace
}  // namespace tessaline
