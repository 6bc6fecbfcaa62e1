/*
 * Normalises the logging settings in Config in place and returns an error quoting the first level
 * or format name it does not accept.
 */
#include "ops/log_settings.hpp"

#include <string>

#include "base/text.hpp"

namespace tessaline {

Status normaliseLogging(Config& cfg) {
  cfg.LogLevel = toLowerAscii(trimSpace(cfg.LogLevel));
  // Debug only matters when no level is written; level "warn" with Debug on stays warn, and Debug
  // becomes false below.
  if (cfg.LogLevel.empty()) cfg.LogLevel = cfg.Debug ? "debug" : "info";
  if (cfg.LogLevel != "debug" && cfg.LogLevel != "info" && cfg.LogLevel != "warn" &&
      cfg.LogLevel != "error") {
    return fail("log_level " + quote(cfg.LogLevel) + " is not one of debug, info, warn or error");
  }
  cfg.Debug = cfg.LogLevel == "debug";
  cfg.LogFormat = toLowerAscii(trimSpace(cfg.LogFormat));
  if (cfg.LogFormat.empty()) cfg.LogFormat = "text";
  if (cfg.LogFormat != "json" && cfg.LogFormat != "text") {
    return fail("log_format " + quote(cfg.LogFormat) + " is not one of text or json");
  }
  return {};
}

}  // namespace tessaline
