/*
 * Reads one secret from AWS Secrets Manager per GetSecret call. NewAWSSecretManager resolves the
 * configuration up front and contacts nothing. GetSecret then gets credentials from the chain,
 * builds a GetSecretValue JSON POST and signs it with signAwsRequest. It sends the request through
 * the retrying client and takes SecretString out of the answer. Each failure carries the secret's
 * name, and non-200 answers are summarized by serviceError.
 */
#include "secrets/aws_secret_manager.hpp"

#include "base/json_writer.hpp"
#include "secrets/secret_json.hpp"

namespace tessaline {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Only the backend's proxies and trusted roots reach the client's transport; retry behaviour is
// passed separately with each call.
net::TransportSettings awsTransport(const BackendSettings& b) {
  net::TransportSettings t;
  t.proxies = b.proxies;
  t.trustedRoots = b.trustedRoots;
  return t;
}

// The service's error: its type without the namespace, and its message.
std::string serviceError(const ServiceResponse& r) {
  std::string type = headerValue(r, "X-Amzn-Errortype");
  std::string message;
  auto body = parseSecretJson(r.body);
  if (body && body->is_object()) {
    // A string __type in the body overrides the header's error type.
    if (auto it = body->find("__type"); it != body->end() && it->is_string()) {
      type = it->get<std::string>();
    }
    // Both spellings are tried in turn, so when a body holds both, the "Message" value is the one
    // kept.
    for (const char* member : {"message", "Message"}) {
      if (auto it = body->find(member); it != body->end() && it->is_string()) {
        message = it->get<std::string>();
      }
    }
  }
  // Keeps the part after the last '#' and before the first ':', so "ns#ResourceNotFoundException"
  // and "ResourceNotFoundException:extra" both become "ResourceNotFoundException".
  if (auto hash = type.rfind('#'); hash != std::string::npos) type = type.substr(hash + 1);
  type = type.substr(0, type.find(':'));
  std::string text = "GetSecretValue: status " + std::to_string(r.status);
  text += ", " + (type.empty() ? std::string("unknown error") : type);
  if (!message.empty()) text += ": " + message;
  return text;
}

}  // namespace

// config_ copies config before credentials_ takes it by move; this works only because config_ is
// declared ahead of credentials_, so reordering the members would hand one of them a moved-from
// value.
AWSSecretManager::AWSSecretManager(AwsConfig config, const BackendSettings& backend)
    : config_(config),
      backend_(backend),
      credentials_(std::move(config), backend),
      http_(*backend.io, awsTransport(backend)) {}

Result<SecretManagerPtr> NewAWSSecretManager(const AWSConfig& config,
                                             const BackendSettings& backend) {
  // A failure to load the config stops creation here, while credentials and the network are left
  // until the first GetSecret.
  auto loaded = loadAwsConfig(config, backend.getenv);
  if (!loaded) return fail(wrap("failed to load AWS config", loaded.error()));
  return SecretManagerPtr(new AWSSecretManager(std::move(*loaded), backend));
}

asio::awaitable<Result<std::string>> AWSSecretManager::GetSecret(std::string name) {
  const std::string context = "failed to retrieve AWS secret " + name;
  // Checked before any credential lookup or request, since both the endpoint URL and the signature
  // scope need the region.
  if (config_.region.empty()) {
    co_return fail(wrap(context, Error("an AWS region is required, but was not found")));
  }
  auto creds = co_await credentials_.credentials();
  if (!creds) co_return fail(wrap(context, creds.error()));

  net::HttpRequest r;
  r.method = "POST";
  r.url = awsEndpoint(backend_.getenv, "AWS_ENDPOINT_URL_SECRETS_MANAGER", "secretsmanager",
                      config_.region);
  r.headers.push_back({"Content-Type", "application/x-amz-json-1.1"});
  r.headers.push_back({"X-Amz-Target", "secretsmanager.GetSecretValue"});
  std::string body;
  // The body is the compact object {"SecretId": name}; it must be set before signing because the
  // signature covers its SHA-256.
  JsonWriter(body, false).beginObject().key("SecretId").string(name).endObject();
  r.body = std::move(body);
  if (auto st = signAwsRequest(r, *creds, config_.region, "secretsmanager",
                               std::chrono::system_clock::now());
      !st) {
    co_return fail(wrap(context, st.error()));
  }
  auto answer = co_await http_.call(std::move(r), awsRetryPolicy(backend_, 30s));
  // Transport failures keep the client's error, while a non-200 status is rebuilt into a message
  // from the service's error body.
  if (!answer) co_return fail(wrap(context, answer.error()));
  if (answer->status != 200) co_return fail(wrap(context, Error(serviceError(*answer))));
  auto parsed = parseSecretJson(answer->body);
  if (!parsed || !parsed->is_object()) {
    co_return fail(wrap(context, Error("GetSecretValue: the answer is not a JSON object")));
  }
  // An answer without a string SecretString is an error, and unlike the others this one is not
  // wrapped with the context.
  auto secret = parsed->find("SecretString");
  if (secret == parsed->end() || !secret->is_string()) {
    co_return fail("secret string for " + name + " is nil");
  }
  co_return secret->get<std::string>();
}

}  // namespace tessaline
