#include "startup/config_parse.hpp"

#include "config/config_defaults.hpp"
#include "config/config_load.hpp"
#include "ops/log_settings.hpp"
#include "secrets/managers_check.hpp"
#include "startup/validate.hpp"

namespace tessaline {

// The checks belong to the sections' subsystems; their order and the
// context put in front of their messages are decided here, above them all.
Result<std::shared_ptr<Config>> parseConfig(std::string_view bytes,
                                            const ConfigOverrides& overrides) {
  auto cfg = decodeConfigFile(bytes);
  if (!cfg) return fail(cfg.error());
  if (overrides) overrides(**cfg);
  if (auto st = validateRelay((*cfg)->Relay); !st) {
    return fail(wrap("invalid relay configuration", st.error()));
  }
  if (auto st = parseTrustedProxies(**cfg); !st) {
    return fail(wrap("invalid configuration", st.error()));
  }
  if (auto st = validateSecretsManagers((*cfg)->SecretsManagers); !st) {
    return fail(wrap("invalid secrets_managers configuration", st.error()));
  }
  for (Status (*step)(Config&) :
       {validateConfig, applyDefaults, normaliseLogging, normaliseEndpoints}) {
    if (auto st = step(**cfg); !st) return fail(wrap("invalid configuration", st.error()));
  }
  return cfg;
}

}  // namespace tessaline
