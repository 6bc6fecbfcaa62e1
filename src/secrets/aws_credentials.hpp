#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "secrets/aws_config.hpp"
#include "secrets/aws_sigv4.hpp"
#include "secrets/backend_settings.hpp"
#include "secrets/service_client.hpp"

namespace tessaline {

// The AWS default credential chain, in the SDKs' order: a profile named by
// the "profile" key first; then the environment's keys
// (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN); a web
// identity from the environment (AWS_WEB_IDENTITY_TOKEN_FILE + AWS_ROLE_ARN,
// through STS AssumeRoleWithWebIdentity); the profile's keys or web identity;
// container credentials (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI / _FULL_URI
// with AWS_CONTAINER_AUTHORIZATION_TOKEN[_FILE]); the instance metadata
// service with a session token, unless AWS_EC2_METADATA_DISABLED is true.
// Credentials are found once and kept for the chain's life (one pass).
class AwsCredentialChain {
 public:
  AwsCredentialChain(AwsConfig config, const BackendSettings& backend);
  boost::asio::awaitable<Result<AwsCredentials>> credentials();

 private:
  boost::asio::awaitable<Result<AwsCredentials>> find();
  boost::asio::awaitable<Result<AwsCredentials>> fromProfile();
  boost::asio::awaitable<Result<AwsCredentials>> webIdentity(const std::string& tokenFile,
                                                             const std::string& roleArn,
                                                             const std::string& sessionName);
  boost::asio::awaitable<Result<AwsCredentials>> container(const std::string& url);
  boost::asio::awaitable<Result<AwsCredentials>> instanceMetadata();
  ServiceClient& http();
  RetryPolicy policy(std::chrono::milliseconds attemptTimeout) const;

  AwsConfig config_;
  BackendSettings backend_;
  std::unique_ptr<ServiceClient> http_;
  std::unique_ptr<ServiceClient> imds_;
  std::optional<AwsCredentials> found_;
};

// The standard retry of the AWS clients: three attempts; server errors,
// throttling and transient errors again after a jittered exponential wait.
RetryPolicy awsRetryPolicy(const BackendSettings& backend,
                           std::chrono::milliseconds attemptTimeout);

// The text of the first <tag> element of an XML document, entities decoded;
// nullopt when there is none.
std::optional<std::string> xmlElementText(std::string_view xml, std::string_view tag);

// The endpoint of a service: AWS_ENDPOINT_URL_<SERVICE>, then AWS_ENDPOINT_URL
// (both ignored when AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is true), then the
// regional address "https://<prefix>.<region>.amazonaws.com".
std::string awsEndpoint(const EnvGetter& getenv, std::string_view serviceVariable,
                        std::string_view prefix, std::string_view region);

}  // namespace tessaline
