/*
 * Builds the Vault back-end of the secrets resolver and fetches KV secrets through it.
 * NewVaultSecretManager starts from the VAULT_ variables and lets the config's address and
 * namespace override them. It then makes the client and logs it in by the auth section before the
 * manager is built, so GetSecret reads with the token that login set. GetSecret maps a name to the
 * KV path for the engine version and returns the secret's data object as compact JSON.
 */
#include "secrets/vault_secret_manager.hpp"

#include "base/file_read.hpp"
#include "base/text.hpp"
#include "secrets/secret_json.hpp"

namespace tessaline {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDefaultServiceAccountToken =
    "/var/run/secrets/kubernetes.io/serviceaccount/token";

// The client token of a login answer, empty when there is none.
std::string clientToken(const nlohmann::json& answer) {
  // A missing or mistyped level gives an empty token, which each login reports as a failure.
  if (!answer.is_object()) return {};
  auto auth = answer.find("auth");
  if (auth == answer.end() || !auth->is_object()) return {};
  auto token = auth->find("client_token");
  if (token == auth->end() || !token->is_string()) return {};
  return token->get<std::string>();
}

asio::awaitable<Status> appRoleLogin(VaultClient& client, const VaultAuthConfig& auth,
                                     const std::string& mount, const EnvGetter& getenv) {
  // The secret ID is read from the variable the config names, not from the config itself, and it
  // is checked before the role ID.
  std::string secretID = envOrEmpty(getenv, auth.SecretIDEnv);
  if (secretID.empty()) {
    co_return fail("environment variable " + auth.SecretIDEnv + " for Vault secret ID not set");
  }
  if (auth.RoleID.empty()) {
    co_return fail(wrap("failed to create approle auth", Error("no role ID provided for login")));
  }
  nlohmann::json data = {{"role_id", auth.RoleID}, {"secret_id", secretID}};
  // The path uses the trimmed mount: a Mount of "/my-approle/" gives "auth/my-approle/login", and
  // an empty Mount gives "auth/approle/login".
  auto answer = co_await client.write("auth/" + mount + "/login", data);
  if (!answer) {
    co_return fail(wrap("failed to login with approle",
                        wrap("unable to log in with app role auth", answer.error())));
  }
  std::string token = clientToken(*answer);
  if (token.empty()) co_return fail("no auth info was returned after login");
  // The client token from the answer replaces any token the client had, so later reads use it.
  client.setToken(std::move(token));
  co_return Status{};
}

asio::awaitable<Status> kubernetesLogin(VaultClient& client, const VaultAuthConfig& auth,
                                        const std::string& mount) {
  std::string path =
      auth.TokenPath.empty() ? std::string(kDefaultServiceAccountToken) : auth.TokenPath;
  auto jwt = readWholeFile(path);
  if (!jwt) co_return fail(wrap("failed to read Kubernetes service account token", jwt.error()));
  // Whitespace around the token file's text, such as a trailing newline, is trimmed before it is
  // sent.
  nlohmann::json data = {{"role", auth.Role}, {"jwt", std::string(trimSpace(*jwt))}};
  auto answer = co_await client.write("auth/" + mount + "/login", data);
  if (!answer) co_return fail(wrap("failed to login with kubernetes auth", answer.error()));
  std::string token = clientToken(*answer);
  if (token.empty()) co_return fail("no token was returned after kubernetes login");
  client.setToken(std::move(token));
  co_return Status{};
}

}  // namespace

std::string trimMount(std::string_view mount, std::string_view fallback) {
  while (!mount.empty() && mount.front() == '/') mount.remove_prefix(1);
  while (!mount.empty() && mount.back() == '/') mount.remove_suffix(1);
  return std::string(mount.empty() ? fallback : mount);
}

asio::awaitable<Status> vaultLogin(VaultClient& client, const std::optional<VaultAuthConfig>& auth,
                                   const EnvGetter& getenv) {
  if (!auth) co_return Status{};
  // The auth type serves as the default mount.
  const std::string mount = trimMount(auth->Mount, auth->Type);
  if (auth->Type == "approle") co_return co_await appRoleLogin(client, *auth, mount, getenv);
  if (auth->Type == "kubernetes") co_return co_await kubernetesLogin(client, *auth, mount);
  if (auth->Type == "token") {
    // Without TokenEnv the token is read from VAULT_TOKEN, and the login fails when that variable
    // is empty.
    const std::string variable = auth->TokenEnv.empty() ? "VAULT_TOKEN" : auth->TokenEnv;
    std::string token = envOrEmpty(getenv, variable);
    if (token.empty()) {
      co_return fail("environment variable " + variable + " for the Vault token not set");
    }
    client.setToken(std::move(token));
    co_return Status{};
  }
  co_return fail("unsupported Vault auth type " + quote(auth->Type) +
                 " (valid: approle, token, kubernetes)");
}

asio::awaitable<Result<SecretManagerPtr>> NewVaultSecretManager(const VaultConfig& config,
                                                                const BackendSettings& backend) {
  auto settings = VaultClientSettings::fromEnvironment(backend.getenv);
  if (!settings) co_return fail(wrap("failed to create Vault client", settings.error()));
  // The config's address and namespace win over VAULT_ADDR, VAULT_AGENT_ADDR and VAULT_NAMESPACE;
  // empty fields leave the environment values in place.
  if (!config.Address.empty()) settings->address = config.Address;
  if (!config.Namespace.empty()) settings->nameSpace = config.Namespace;
  auto client = VaultClient::make(std::move(*settings), backend);
  if (!client) co_return fail(wrap("failed to create Vault client", client.error()));
  if (auto st = co_await vaultLogin(**client, config.Auth, backend.getenv); !st) {
    co_return fail(st.error());
  }
  // A KVVersion of 0 selects version 2. Any other value is kept as given, and only 1 selects the
  // path without "data".
  const int kvVersion = config.KVVersion == 0 ? 2 : static_cast<int>(config.KVVersion);
  co_return SecretManagerPtr(
      new VaultSecretManager(std::move(*client), trimMount(config.Mount, "secret"), kvVersion));
}

asio::awaitable<Result<std::string>> VaultSecretManager::GetSecret(std::string name) {
  // Version 1 reads mount/name, and any other version reads mount/data/name; the mount "secret"
  // and the name "app" give "secret/data/app".
  const std::string path = kvVersion_ == 1 ? mount_ + "/" + name : mount_ + "/data/" + name;
  auto read = co_await client_->read(path);
  if (!read) {
    co_return fail(wrap("failed to retrieve Vault secret " + name,
                        wrap("error encountered while reading secret at " + path, read.error())));
  }
  // A 404 with no data or warnings comes back as an empty optional.
  if (!*read) {
    co_return fail(
        wrap("failed to retrieve Vault secret " + name, Error("secret not found: at " + path)));
  }
  const nlohmann::json& answer = **read;
  const nlohmann::json* data = nullptr;
  if (answer.is_object()) {
    auto outer = answer.find("data");
    if (outer != answer.end() && outer->is_object()) data = &*outer;
  }
  if (data != nullptr && kvVersion_ != 1) {
    // Version 2 nests the secret's data beside its version metadata; a
    // deleted or destroyed version has none.
    auto inner = data->find("data");
    data = inner != data->end() && inner->is_object() ? &*inner : nullptr;
  }
  // This also covers an answer whose outer data is missing or is not an object.
  if (data == nullptr) co_return fail("no data found for secret " + name);
  // The secret's members come back as one JSON text, such as {"a":"1","b":"2"}, from which the
  // resolver takes a member by key.
  auto text = compactJson(*data);
  if (!text) co_return fail(wrap("failed to marshal Vault secret data to JSON", text.error()));
  co_return std::move(*text);
}

}  // namespace tessaline
