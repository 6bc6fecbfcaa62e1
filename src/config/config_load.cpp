#include "config/config_load.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/text.hpp"
#include "config/config_decode.hpp"
#include "config/json_scan.hpp"

namespace tessaline {

namespace {

// The operating system's reason in the lower-case form of a Go path error.
Error pathError(std::string_view op, const std::string& path, int errnum) {
  std::string reason = std::error_code(errnum, std::generic_category()).message();
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return Error(std::string(op) + " " + path + ": " + reason);
}

Result<std::string> readWholeFile(const std::string& path) {
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return fail(pathError("open", path, errno != 0 ? errno : ENOENT));
  std::string data;
  char buf[65536];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    data.append(buf, n);
    if (n < sizeof buf) break;
  }
  int readErr = std::ferror(f) ? (errno != 0 ? errno : EIO) : 0;
  std::fclose(f);
  if (readErr != 0) return fail(pathError("read", path, readErr));
  return data;
}

}  // namespace

Result<std::string> readConfigFile(const std::string& path) {
  auto data = readWholeFile(path);
  if (!data) return fail(wrap("failed to open config file", data.error()));
  return data;
}

Result<std::shared_ptr<Config>> decodeConfigFile(std::string_view bytes) {
  auto cfg = std::make_shared<Config>();
  auto end = decodeConfig(bytes, *cfg);
  if (!end) return fail(wrap("failed to parse config", end.error()));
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
  cfg.trustedNets.clear();
  auto nets = parseNetworks("trusted_proxies", cfg.TrustedProxies);
  if (!nets) return fail(nets.error());
  cfg.trustedNets = std::move(*nets);
  return {};
}

}  // namespace tessaline
