#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/ip_prefix.hpp"
#include "config/config.hpp"

namespace tessaline {

// The whole content of the configuration file, or "failed to open config
// file: ..." with the file system's reason ("open <path>: no such file or
// directory", "read <path>: is a directory").
Result<std::string> readConfigFile(const std::string& path);

// Decodes one configuration file's bytes into a new record: exactly one JSON
// object, nothing but white space after it. Failures read "failed to parse
// config: ...". Nothing is checked or defaulted yet; the bytes are only
// read, so the same bytes may be decoded again later (secrets re-fetch).
Result<std::shared_ptr<Config>> decodeConfigFile(std::string_view bytes);

// Each entry parsed as an IP address or CIDR range; the first bad one fails
// with "<name>[<index>] \"<entry>\" is not an IP address or CIDR range".
Result<std::vector<IPPrefix>> parseNetworks(std::string_view name,
                                            const std::vector<std::string>& entries);

// Fills `trustedNets` from `TrustedProxies`.
Status parseTrustedProxies(Config& cfg);

}  // namespace tessaline
