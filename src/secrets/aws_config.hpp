#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/config.hpp"
#include "secrets/env_secrets.hpp"

namespace tessaline {

// The sections of an AWS shared configuration or credentials file: section
// name -> key -> value, keys in lower case. Comment lines and the indented
// lines of nested settings are left out.
using IniSections = std::map<std::string, std::map<std::string, std::string>>;
IniSections parseIni(std::string_view text);

// What the AWS configuration chain settles before any request: the region,
// the profile and its settings (the credentials file's values over the
// config file's).
struct AwsConfig {
  std::string region;  // empty when nothing names one
  std::string profile;
  bool profileFromSettings = false;  // named by the "profile" key
  std::map<std::string, std::string> profileValues;
};

// Region: the "region" key, AWS_REGION, AWS_DEFAULT_REGION, the profile's.
// Profile: the "profile" key, AWS_PROFILE, AWS_DEFAULT_PROFILE, "default".
// Files: AWS_SHARED_CREDENTIALS_FILE and AWS_CONFIG_FILE, by default under
// $HOME/.aws. A profile named explicitly must exist in one of them.
Result<AwsConfig> loadAwsConfig(const AWSConfig& section, const EnvGetter& getenv);

}  // namespace tessaline
