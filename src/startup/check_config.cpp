#include "startup/check_config.hpp"

#include <fmt/format.h>

#include "config/config_load.hpp"
#include "ops/tls_files.hpp"
#include "startup/config_parse.hpp"
#include "startup/config_warnings.hpp"
#include "token/jwt_assertion.hpp"

namespace tessaline {

int checkConfig(const CliOptions& options, std::FILE* output, std::FILE* errorOutput) {
  const std::string& name = options.configFile;
  auto report = [&](const Error& err) {
    fmt::print(errorOutput, "{}: {}\n", name, err.message());
    return 1;
  };
  auto bytes = readConfigFile(name);
  if (!bytes) return report(bytes.error());
  auto config = parseConfig(*bytes, [&](Config& c) { options.apply(c); });
  if (!config) return report(config.error());

  // Placeholders are never resolved here: values that still hold them cannot
  // be checked, so the signing check waits for start-up.
  const bool unresolved =
      !(*config)->SecretsManagers.empty() || bytes->find("${env:") != std::string::npos;
  // A single "${env:" anywhere in the raw bytes, even in an unrelated value, is enough to skip the
  // login check.
  if (!unresolved) {
    if (auto ok = validateLoginConfig((*config)->Login); !ok) {
      return report(wrap("invalid login configuration", ok.error()));
    }
  }
  if (auto ok = checkTLSFiles(**config); !ok) return report(ok.error());

  // Warnings never make the check fail.
  for (const std::string& warning : configWarnings(**config)) {
    fmt::print(errorOutput, "{}: warning: {}\n", name, warning);
  }
  fmt::print(output, "{}: configuration is valid\n", name);
  if (unresolved) {
    fmt::print(output,
               "Secret placeholders were not resolved; they are checked when the relay starts.\n");
  }
  std::fflush(output);
  return 0;
}

}  // namespace tessaline
