/*
 * Builds Microsoft Entra ID credentials. AzureCredential::getToken caches tokens per scope and
 * calls a subclass's fetchToken. TenantCredential posts a client-credentials grant with a secret
 * or a federated token file, ManagedIdentity asks the App Service or instance metadata endpoint,
 * and ChainedCredential tries its links in order. Errors carrying the Unavailable payload let the
 * chain go on, and any other error stops it. AzureHttp shares one client and builds the retry
 * policies every credential uses, and azureCredential chooses the credential a config gets.
 */
#include "secrets/azure_credential.hpp"

#include <boost/url/parse.hpp>

#include "base/file_read.hpp"
#include "base/text.hpp"
#include "secrets/secret_json.hpp"

namespace tessaline {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// An error that lets the default chain go on to its next credential.
struct Unavailable {};
// The payload, not the text, is what ChainedCredential checks to decide whether to try the next
// link.
Error unavailable(std::string text) {
  return Error::withPayload(std::move(text), Unavailable{});
}

// Returns empty for a non-object, a missing member or a non-string value, so callers need to test
// only for emptiness.
std::string jsonText(const nlohmann::json& j, const char* member) {
  if (!j.is_object()) return {};
  auto it = j.find(member);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The error of a token endpoint: its "error" and "error_description".
std::string tokenError(const ServiceResponse& r) {
  // Each present part is appended in turn: a 400 with error "invalid_client" and description "bad
  // secret" yields "status 400: invalid_client: bad secret"; an unparsable body gives only the
  // status.
  auto body = parseSecretJson(r.body);
  std::string text = "status " + std::to_string(r.status);
  if (body && body->is_object()) {
    if (auto e = jsonText(*body, "error"); !e.empty()) text += ": " + e;
    if (auto d = jsonText(*body, "error_description"); !d.empty()) text += ": " + d;
    if (auto m = jsonText(*body, "message"); !m.empty()) text += ": " + m;
  }
  return text;
}

Result<std::string> accessToken(const ServiceResponse& r, const std::string& what) {
  // Succeeds only on status 200 with a non-empty access_token; the answer's other fields are not
  // read.
  if (r.status != 200) return fail(what + " authentication failed: " + tokenError(r));
  auto body = parseSecretJson(r.body);
  std::string token = body ? jsonText(*body, "access_token") : std::string();
  if (token.empty()) return fail(what + " authentication failed: the answer holds no access_token");
  return token;
}

bool validTenant(std::string_view tenant) {
  // The tenant is placed in the token URL's path, so only ASCII letters, digits, '-' and '.' are
  // accepted, and an empty tenant is refused.
  if (tenant.empty()) return false;
  for (char c : tenant) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.')) {
      return false;
    }
  }
  return true;
}

// Refuses a host that is not https or has no host part; a trailing '/' is added so the tenant can
// be appended directly.
Result<std::string> authorityHost(const EnvGetter& getenv) {
  std::string host = envOrEmpty(getenv, "AZURE_AUTHORITY_HOST");
  if (host.empty()) host = "https://login.microsoftonline.com/";
  auto url = boost::urls::parse_absolute_uri(host);
  if (!url || toLowerAscii(url->scheme()) != "https" || url->encoded_host().empty()) {
    return fail("the authority host " + quote(host) + " must be an https URL");
  }
  if (host.back() != '/') host.push_back('/');
  return host;
}

std::string resourceOf(std::string_view scope) {
  // Managed identity endpoints take a resource, not a scope: "R/.default" becomes "R", and other
  // scopes pass unchanged.
  if (scope.ends_with("/.default")) scope.remove_suffix(std::string_view("/.default").size());
  return std::string(scope);
}

// Client secret and workload identity: the client credentials grant at the
// tenant's v2.0 token endpoint.
class TenantCredential : public AzureCredential {
 public:
  // An empty assertionFile selects the client secret; a non-empty one selects the federated token
  // and ignores the secret.
  TenantCredential(std::string name, std::string tokenURL, std::string clientID, std::string secret,
                   std::string assertionFile, std::shared_ptr<AzureHttp> http)
      : name_(std::move(name)),
        tokenURL_(std::move(tokenURL)),
        clientID_(std::move(clientID)),
        secret_(std::move(secret)),
        assertionFile_(std::move(assertionFile)),
        http_(std::move(http)) {}

 protected:
  asio::awaitable<Result<std::string>> fetchToken(const std::string& scope) override {
    // Every value is form-encoded; the grant fields come first and the proof of identity is
    // appended below.
    std::string body = "client_id=" + formEncode(clientID_) + "&grant_type=client_credentials" +
                       "&scope=" + formEncode(scope);
    if (!assertionFile_.empty()) {
      // The federated token is read at each request: the platform rotates it.
      auto assertion = readWholeFile(assertionFile_);
      if (!assertion)
        co_return fail(wrap(name_ + ": failed to read the token file", assertion.error()));
      // Surrounding whitespace in the file, such as a trailing newline, is trimmed before
      // encoding.
      body += "&client_assertion_type=" +
              formEncode("urn:ietf:params:oauth:client-assertion-type:jwt-bearer") +
              "&client_assertion=" + formEncode(trimSpace(*assertion));
    } else {
      body += "&client_secret=" + formEncode(secret_);
    }
    net::HttpRequest r;
    r.method = "POST";
    r.url = tokenURL_;
    r.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    r.body = std::move(body);
    // Up to four attempts of 30 s each, unless the backend overrides the timeout, retrying on the
    // service statuses.
    auto answer =
        co_await http_->client->call(std::move(r), http_->policy(30s, 4, kServiceRetryStatuses()));
    if (!answer) co_return fail(wrap(name_ + " authentication failed", answer.error()));
    co_return accessToken(*answer, name_);
  }

 private:
  std::string name_, tokenURL_, clientID_, secret_, assertionFile_;
  std::shared_ptr<AzureHttp> http_;
};

class ManagedIdentity : public AzureCredential {
 public:
  // probe is true only in the default chain, where a missing endpoint must be reported as
  // unavailable rather than as a failure.
  ManagedIdentity(std::string clientID, std::shared_ptr<AzureHttp> http, bool probe)
      : clientID_(std::move(clientID)), http_(std::move(http)), probe_(probe) {}

 protected:
  asio::awaitable<Result<std::string>> fetchToken(const std::string& scope) override {
    const EnvGetter& env = http_->backend.getenv;
    const std::string resource = resourceOf(scope);
    std::string endpoint = envOrEmpty(env, "IDENTITY_ENDPOINT");
    std::string identityHeader = envOrEmpty(env, "IDENTITY_HEADER");
    net::HttpRequest r;
    RetryPolicy policy;
    // The App Service endpoint is used only when both variables are set; with either missing, the
    // instance metadata service is asked.
    if (!endpoint.empty() && !identityHeader.empty()) {
      // App Service and Functions.
      r.url = endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") +
              "api-version=2019-08-01&resource=" + formEncode(resource);
      r.headers.push_back({"X-Identity-Header", identityHeader});
      policy = http_->policy(30s, 4, kIdentityRetryStatuses());
    } else {
      std::string host = envOrEmpty(env, "AZURE_POD_IDENTITY_AUTHORITY_HOST");
      if (host.empty()) host = "http://169.254.169.254";
      while (!host.empty() && host.back() == '/') host.pop_back();
      r.url = host + "/metadata/identity/oauth2/token?api-version=2018-02-01&resource=" +
              formEncode(resource);
      r.headers.push_back({"Metadata", "true"});
      // In the default chain one short try tells whether the service is
      // there at all; once it has answered, its answers get the full policy.
      policy = probe_ && !seen_ ? http_->policy(1s, 1, std::vector<int>())
                                : http_->policy(30s, 6, kIdentityRetryStatuses());
    }
    // Without a client ID no client_id parameter is sent.
    if (!clientID_.empty()) r.url += "&client_id=" + formEncode(clientID_);
    auto answer = co_await http_->client->call(std::move(r), policy);
    if (!answer) {
      // For a probe, any transport failure, including the single 1 s try timing out, counts as no
      // endpoint and lets the chain go on.
      if (probe_)
        co_return fail(
            unavailable("ManagedIdentityCredential: no managed identity endpoint is available: " +
                        answer.error().message()));
      co_return fail(wrap("ManagedIdentityCredential authentication failed", answer.error()));
    }
    // Set on any answer, even an error status, so later calls on this credential use the full
    // policy.
    seen_ = true;
    // On the metadata service path, a 400 in the default chain is taken to mean no identity is
    // assigned, and is reported as unavailable too.
    if (probe_ && answer->status == 400 && endpoint.empty()) {
      co_return fail(unavailable("ManagedIdentityCredential: no managed identity is assigned (" +
                                 tokenError(*answer) + ")"));
    }
    co_return accessToken(*answer, "ManagedIdentityCredential");
  }

 private:
  std::string clientID_;
  std::shared_ptr<AzureHttp> http_;
  bool probe_;
  // Starts false and stays true for the object's life once any answer has arrived.
  bool seen_ = false;
};

class ChainedCredential : public AzureCredential {
 public:
  ChainedCredential(std::vector<std::unique_ptr<AzureCredential>> links,
                    std::vector<std::string> skipped)
      : links_(std::move(links)), skipped_(std::move(skipped)) {}

 protected:
  asio::awaitable<Result<std::string>> fetchToken(const std::string& scope) override {
    // Messages of the credentials skipped at construction lead the list, so the final error names
    // every credential considered, separated by "; ".
    std::string attempts;
    for (const std::string& s : skipped_) attempts += (attempts.empty() ? "" : "; ") + s;
    for (auto& link : links_) {
      // Each link's getToken consults that link's own per-scope cache first.
      auto token = co_await link->getToken(scope);
      if (token) co_return token;
      // Only a credential that is not there at all passes the turn on.
      if (as<Unavailable>(token.error()) == nullptr) co_return fail(token.error());
      attempts += (attempts.empty() ? "" : "; ") + token.error().message();
    }
    co_return fail("DefaultAzureCredential: failed to acquire a token. Attempted credentials: " +
                   attempts);
  }

 private:
  std::vector<std::unique_ptr<AzureCredential>> links_;
  std::vector<std::string> skipped_;
};

// Joins the validated tenant to the authority host: tenant "t1" gives
// "<authority>/t1/oauth2/v2.0/token".
Result<std::string> tokenURL(const std::string& tenant, const EnvGetter& getenv) {
  if (!validTenant(tenant)) return fail("invalid tenant ID " + quote(tenant));
  auto host = authorityHost(getenv);
  if (!host) return fail(host.error());
  return *host + tenant + "/oauth2/v2.0/token";
}

}  // namespace

const std::vector<int>& kServiceRetryStatuses() {
  // Function-local statics are built once, on first call, and live for the program, so the
  // returned references stay valid.
  static const std::vector<int> statuses{408, 429, 500, 502, 503, 504};
  return statuses;
}

const std::vector<int>& kIdentityRetryStatuses() {
  static const std::vector<int> statuses{404, 410, 429, 500, 502, 503, 504};
  return statuses;
}

asio::awaitable<Result<std::string>> AzureCredential::getToken(const std::string& scope) {
  // A cached token is returned without any check of its age; a failed fetch stores nothing, so the
  // next call tries again.
  if (auto it = tokens_.find(scope); it != tokens_.end()) co_return it->second;
  auto token = co_await fetchToken(scope);
  if (!token) co_return fail(token.error());
  tokens_[scope] = *token;
  co_return *token;
}

AzureHttp::AzureHttp(const BackendSettings& b) : backend(b) {
  net::TransportSettings t;
  t.proxies = b.proxies;
  t.trustedRoots = b.trustedRoots;
  client = std::make_shared<ServiceClient>(*b.io, std::move(t));
}

RetryPolicy AzureHttp::policy(std::chrono::milliseconds attemptTimeout, int maxAttempts,
                              std::vector<int> retryStatuses) const {
  RetryPolicy p;
  p.maxAttempts = maxAttempts;
  // The backend's attemptTimeout, when set, replaces the caller's value for every credential.
  p.attemptTimeout = backend.attemptTimeout.value_or(attemptTimeout);
  p.retryAnswer = [statuses = std::move(retryStatuses)](const ServiceResponse& r) {
    return std::find(statuses.begin(), statuses.end(), r.status) != statuses.end();
  };
  // 0.8 s doubling per retry, jittered by up to a fifth either way, at most 60 s.
  p.backoff = [random = backend.random, scale = backend.backoffScale](int retry) {
    // Base delays: retry 1 gives 800 ms, retry 3 gives 3200 ms, retry 7 gives 51200 ms, and retry
    // 8 would exceed 60000 ms and is capped; the shift is bounded at 16. The jittered value is
    // then multiplied by backoffScale.
    double ms = std::min(60'000.0, 800.0 * static_cast<double>(1 << std::min(retry - 1, 16)));
    ms *= 0.8 + 0.4 * random();
    return std::chrono::milliseconds(static_cast<int64_t>(ms * scale));
  };
  return p;
}

Result<std::unique_ptr<AzureCredential>> newClientSecretCredential(
    const std::string& tenant, const std::string& clientID, const std::string& secret,
    std::shared_ptr<AzureHttp> http) {
  // The tenant and authority host are checked here, so a bad tenant fails at creation rather than
  // at the first token request.
  auto url = tokenURL(tenant, http->backend.getenv);
  if (!url) return fail(url.error());
  return std::unique_ptr<AzureCredential>(new TenantCredential(
      "ClientSecretCredential", std::move(*url), clientID, secret, "", std::move(http)));
}

Result<std::unique_ptr<AzureCredential>> newManagedIdentityCredential(
    const std::string& clientID, std::shared_ptr<AzureHttp> http) {
  return std::unique_ptr<AzureCredential>(new ManagedIdentity(clientID, std::move(http), false));
}

Result<std::unique_ptr<AzureCredential>> newDefaultAzureCredential(
    std::shared_ptr<AzureHttp> http) {
  const EnvGetter& env = http->backend.getenv;
  std::vector<std::unique_ptr<AzureCredential>> links;
  std::vector<std::string> skipped;
  const std::string tenant = envOrEmpty(env, "AZURE_TENANT_ID");
  const std::string clientID = envOrEmpty(env, "AZURE_CLIENT_ID");
  const std::string secret = envOrEmpty(env, "AZURE_CLIENT_SECRET");
  // All three variables are needed; otherwise the environment credential is skipped and its reason
  // kept for the final error message.
  if (!tenant.empty() && !clientID.empty() && !secret.empty()) {
    auto c = newClientSecretCredential(tenant, clientID, secret, http);
    if (!c) return fail(wrap("EnvironmentCredential", c.error()));
    links.push_back(std::move(*c));
  } else {
    skipped.push_back(
        "EnvironmentCredential: AZURE_TENANT_ID, AZURE_CLIENT_ID and AZURE_CLIENT_SECRET are not "
        "all set");
  }
  const std::string tokenFile = envOrEmpty(env, "AZURE_FEDERATED_TOKEN_FILE");
  // Shares AZURE_TENANT_ID and AZURE_CLIENT_ID with the environment credential, so both may be in
  // the chain, the environment one first. A bad tenant here fails creation of the whole chain.
  if (!tenant.empty() && !clientID.empty() && !tokenFile.empty()) {
    auto url = tokenURL(tenant, env);
    if (!url) return fail(wrap("WorkloadIdentityCredential", url.error()));
    links.push_back(std::unique_ptr<AzureCredential>(new TenantCredential(
        "WorkloadIdentityCredential", std::move(*url), clientID, "", tokenFile, http)));
  } else {
    skipped.push_back(
        "WorkloadIdentityCredential: AZURE_TENANT_ID, AZURE_CLIENT_ID and "
        "AZURE_FEDERATED_TOKEN_FILE are not all set");
  }
  // Managed identity is always the last link, in probe mode, and uses AZURE_CLIENT_ID when that is
  // set.
  links.push_back(std::unique_ptr<AzureCredential>(new ManagedIdentity(clientID, http, true)));
  return std::unique_ptr<AzureCredential>(
      new ChainedCredential(std::move(links), std::move(skipped)));
}

Result<std::unique_ptr<AzureCredential>> azureCredential(const AzureConfig& config,
                                                         std::shared_ptr<AzureHttp> http) {
  // The three fields together select a service principal whose secret comes from the named
  // variable; an unset or empty variable is an error, not a fall-through to the other credentials.
  if (!config.TenantID.empty() && !config.ClientID.empty() && !config.ClientSecretEnv.empty()) {
    std::string secret = envOrEmpty(http->backend.getenv, config.ClientSecretEnv);
    if (secret.empty()) {
      return fail("environment variable " + config.ClientSecretEnv +
                  " for the Azure client secret not set");
    }
    auto c = newClientSecretCredential(config.TenantID, config.ClientID, secret, std::move(http));
    if (!c) return fail(wrap("failed to create Azure credential", c.error()));
    return c;
  }
  // With ClientID alone, the managed identity is used by itself and without probing, so its
  // failures are reported directly instead of through a chain.
  auto c = config.ClientID.empty() ? newDefaultAzureCredential(std::move(http))
                                   : newManagedIdentityCredential(config.ClientID, std::move(http));
  if (!c) return fail(wrap("failed to create Azure credential", c.error()));
  return c;
}

}  // namespace tessaline
