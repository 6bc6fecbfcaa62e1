#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "config/config.hpp"
#include "secrets/aws_credentials.hpp"
#include "secrets/backend_settings.hpp"
#include "secrets/secret_manager.hpp"

namespace tessaline {

// Secrets of AWS Secrets Manager, read with GetSecretValue (the current
// version) over its JSON protocol, signed with Signature Version 4.
class AWSSecretManager : public SecretManager {
 public:
  AWSSecretManager(AwsConfig config, const BackendSettings& backend);
  boost::asio::awaitable<Result<std::string>> GetSecret(std::string name) override;

 private:
  AwsConfig config_;
  BackendSettings backend_;
  AwsCredentialChain credentials_;
  ServiceClient http_;
};

// Settles the region and profile; contacts nothing (credentials are found at
// the first fetch).
Result<SecretManagerPtr> NewAWSSecretManager(const AWSConfig& config,
                                             const BackendSettings& backend);

}  // namespace tessaline
