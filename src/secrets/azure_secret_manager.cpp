/*
 * Reads secrets from Azure Key Vault. NewAzureSecretManager builds the credential and checks the
 * vault URL. The first GetSecret sends an unauthenticated request to learn the token scope from
 * the vault's 401 Bearer challenge. It checks that scope against the vault's host, remembers it,
 * then gets a token and repeats the request. bearerChallenge parses the challenge header, send
 * issues each GET through the shared retrying client, and serviceError turns error bodies into
 * messages.
 */
#include "secrets/azure_secret_manager.hpp"

#include <boost/url/parse.hpp>

#include "base/text.hpp"
#include "secrets/secret_json.hpp"

namespace tessaline {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Gives the URL and status, plus the code and message when the body holds an "error" object, as in
// "GET <url>: status 403, Forbidden: <message>".
std::string serviceError(const std::string& url, const ServiceResponse& r) {
  std::string text = "GET " + url + ": status " + std::to_string(r.status);
  auto body = parseSecretJson(r.body);
  if (body && body->is_object() && body->contains("error") && (*body)["error"].is_object()) {
    const auto& e = (*body)["error"];
    if (e.contains("code") && e["code"].is_string()) text += ", " + e["code"].get<std::string>();
    if (e.contains("message") && e["message"].is_string()) {
      text += ": " + e["message"].get<std::string>();
    }
  }
  return text;
}

}  // namespace

std::map<std::string, std::string> bearerChallenge(std::string_view header) {
  std::map<std::string, std::string> params;
  std::string_view h = trimSpace(header);
  // Only the "Bearer" scheme, matched without regard to case and followed by a space or tab, is
  // parsed; anything else yields an empty map.
  if (h.size() < 7 || !equalFoldAscii(h.substr(0, 6), "bearer") || (h[6] != ' ' && h[6] != '\t')) {
    return params;
  }
  h.remove_prefix(7);
  // Example: `Bearer authorization="A", resource="R"` gives {"authorization": "A", "resource":
  // "R"}. Names are lower-cased, and a later duplicate overwrites an earlier one.
  while (!h.empty()) {
    h = trimSpace(h);
    std::size_t eq = h.find('=');
    // A segment without '=' ends parsing and keeps the pairs read so far.
    if (eq == std::string_view::npos) break;
    std::string name = toLowerAscii(trimSpace(h.substr(0, eq)));
    h.remove_prefix(eq + 1);
    h = trimSpace(h);
    std::string value;
    if (!h.empty() && h.front() == '"') {
      std::size_t close = h.find('"', 1);
      // An unclosed quote ends parsing, and the unfinished pair is dropped.
      if (close == std::string_view::npos) break;
      value = std::string(h.substr(1, close - 1));
      h.remove_prefix(close + 1);
    } else {
      // An unquoted value runs to the next comma, or to the end, and is trimmed.
      std::size_t end = h.find(',');
      value = std::string(trimSpace(h.substr(0, end)));
      h.remove_prefix(end == std::string_view::npos ? h.size() : end);
    }
    params[name] = value;
    h = trimSpace(h);
    if (!h.empty() && h.front() == ',') h.remove_prefix(1);
  }
  return params;
}

Result<SecretManagerPtr> NewAzureSecretManager(const AzureConfig& config,
                                               const BackendSettings& backend) {
  auto http = std::make_shared<AzureHttp>(backend);
  auto credential = azureCredential(config, http);
  if (!credential) return fail(credential.error());
  auto url = boost::urls::parse_absolute_uri(config.VaultURL);
  if (!url || url->encoded_host().empty()) {
    return fail(wrap("failed to create Azure Key Vault client",
                     Error("invalid vault URL " + quote(config.VaultURL))));
  }
  // Trailing slashes are removed so "/secrets/" can be appended without doubling.
  std::string base = config.VaultURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return SecretManagerPtr(new AzureSecretManager(std::move(base), std::move(*credential), http));
}

asio::awaitable<Result<ServiceResponse>> AzureSecretManager::send(const std::string& url,
                                                                  const std::string& token) {
  net::HttpRequest r;
  r.url = url;
  r.headers.push_back({"Accept", "application/json"});
  // An empty token sends no Authorization header, which the challenge round relies on.
  if (!token.empty()) r.headers.push_back({"Authorization", "Bearer " + token});
  co_return co_await http_->client->call(std::move(r),
                                         http_->policy(30s, 4, kServiceRetryStatuses()));
}

asio::awaitable<Result<std::string>> AzureSecretManager::GetSecret(std::string name) {
  const std::string context = "failed to retrieve Azure secret " + name;
  if (name.empty()) co_return fail(wrap(context, Error("parameter name cannot be empty")));
  auto vault = boost::urls::parse_absolute_uri(vaultURL_);
  // The scheme is checked on every call, before any token could go to a vault that is not https.
  if (!vault || toLowerAscii(vault->scheme()) != "https") {
    co_return fail(wrap(context, Error("authenticated requests are not permitted for non TLS "
                                       "protected (https) endpoints")));
  }
  const std::string url = vaultURL_ + "/secrets/" + percentEncode(name) +
                          "/?api-version=" + std::string(kKeyVaultAPIVersion);
  std::optional<ServiceResponse> answer;
  // scope_ is empty only until a challenge has been accepted; after that, every call goes straight
  // to the token request.
  if (scope_.empty()) {
    // No token yet: the vault's challenge says whom to ask for one.
    auto first = co_await send(url, "");
    if (!first) co_return fail(wrap(context, first.error()));
    // A first answer other than 401, whether success or error, is used as it is, without a token.
    if (first->status != 401) {
      answer = std::move(*first);
    } else {
      auto params = bearerChallenge(headerValue(*first, "WWW-Authenticate"));
      std::string scope = params.contains("scope") ? params["scope"] : std::string();
      std::string resource = params.contains("resource") ? params["resource"] : std::string();
      // A challenge with a resource but no scope becomes "<resource>/.default".
      if (scope.empty() && !resource.empty()) scope = resource + "/.default";
      if (scope.empty()) {
        co_return fail(wrap(context, Error("the vault's 401 answer carries no Bearer challenge "
                                           "with a scope or resource")));
      }
      // A token goes only to a vault inside the challenge's own domain.
      auto challenged = boost::urls::parse_absolute_uri(scope);
      std::string vaultHost = toLowerAscii(vault->encoded_host());
      std::string resourceHost = challenged ? toLowerAscii(challenged->encoded_host()) : "";
      // The vault host must end with "." plus the challenge's host: "a.vault.example" matches a
      // scope on "vault.example", while a vault host equal to the scope's host does not.
      if (resourceHost.empty() || !vaultHost.ends_with("." + resourceHost)) {
        co_return fail(wrap(context, Error("the challenge resource " + quote(scope) +
                                           " does not match the vault's domain")));
      }
      // Stored only after the domain check passes, so a rejected challenge is asked for again on
      // the next call.
      scope_ = scope;
    }
  }
  if (!answer) {
    // The credential caches tokens per scope, so repeated calls reuse the first token.
    auto token = co_await credential_->getToken(scope_);
    if (!token) co_return fail(wrap(context, token.error()));
    auto second = co_await send(url, *token);
    if (!second) co_return fail(wrap(context, second.error()));
    answer = std::move(*second);
  }
  // Whichever answer is kept must be 200 with a string "value"; the missing-value error is not
  // wrapped with the context.
  if (answer->status != 200) co_return fail(wrap(context, Error(serviceError(url, *answer))));
  auto body = parseSecretJson(answer->body);
  if (!body || !body->is_object()) {
    co_return fail(wrap(context, Error("the answer is not a JSON object")));
  }
  auto value = body->find("value");
  if (value == body->end() || !value->is_string()) {
    co_return fail("secret value for " + name + " is nil");
  }
  co_return value->get<std::string>();
}

}  // namespace tessaline
