/*
 * Reads the configuration file, decodes its bytes into a new shared Config and converts address
 * lists into IP prefixes. Decoding does no defaulting or checking; parseTrustedProxies and the
 * other steps run on the result afterwards.
 */
#include "config/config_load.hpp"

#include "base/file_read.hpp"
#include "base/text.hpp"
#include "config/config_decode.hpp"
#include "config/json_scan.hpp"

namespace tessaline {

Result<std::string> readConfigFile(const std::string& path) {
  auto data = readWholeFile(path);
  if (!data) return fail(wrap("failed to open config file", data.error()));
  return data;
}

Result<std::shared_ptr<Config>> decodeConfigFile(std::string_view bytes) {
  auto cfg = std::make_shared<Config>();
  auto end = decodeConfig(bytes, *cfg);
  if (!end) return fail(wrap("failed to parse config", end.error()));
  // decodeConfig stops after the value, so white space is skipped here and anything else, such as
  // a second object, is refused.
  if (jsonscan::skipSpace(bytes, *end) != bytes.size()) {
    return fail("failed to parse config: unexpected data after the configuration object");
  }
  return cfg;
}

Result<std::vector<IPPrefix>> parseNetworks(std::string_view name,
                                            const std::vector<std::string>& entries) {
  std::vector<IPPrefix> nets;
  nets.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto prefix = parsePrefixOrAddr(entries[i]);
    if (!prefix) {
      return fail(std::string(name) + "[" + std::to_string(i) + "] " + quote(entries[i]) +
                  " is not an IP address or CIDR range");
    }
    nets.push_back(*prefix);
  }
  return nets;
}

Status parseTrustedProxies(Config& cfg) {
  // Cleared first, so on failure trustedNets is empty rather than holding an older list.
  cfg.trustedNets.clear();
  auto nets = parseNetworks("trusted_proxies", cfg.TrustedProxies);
  if (!nets) return fail(nets.error());
  cfg.trustedNets = std::move(*nets);
  return {};
}

}  // namespace tessaline
