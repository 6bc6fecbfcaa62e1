#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/ip_prefix.hpp"
#include "startup/config.hpp"

namespace tessaline {

// The whole content of the configuration file, or "failed to open config
// file: ..." with the file system's reason ("open <path>: no such file or
// directory", "read <path>: is a directory").
Result<std::string> readConfigFile(const std::string& path);

// Changes a freshly decoded record before it is checked (the command-line
// overrides of the log settings).
using ConfigOverrides = std::function<void(Config&)>;

// Decodes, overrides, checks, defaults and normalises one configuration.
// Every call returns a new record; the bytes are only read, so the same
// bytes may be loaded again later (secrets re-fetch).
Result<std::shared_ptr<Config>> parseConfig(std::string_view bytes,
                                            const ConfigOverrides& overrides);

// Each entry parsed as an IP address or CIDR range; the first bad one fails
// with "<name>[<index>] \"<entry>\" is not an IP address or CIDR range".
Result<std::vector<IPPrefix>> parseNetworks(std::string_view name,
                                            const std::vector<std::string>& entries);

// Fills `trustedNets` from `TrustedProxies`.
Status parseTrustedProxies(Config& cfg);

// Replaces unset (0 or less) durations and sizes by their defaults and
// checks that the write timeout leaves room for a relayed request.
Status applyDefaults(Config& cfg);

// Trims and defaults the health and metrics paths, refuses bad or clashing
// paths of enabled endpoints and checks admin_port.
Status normaliseEndpoints(Config& cfg);

}  // namespace tessaline
