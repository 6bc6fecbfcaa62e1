#pragma once

#include <string_view>

namespace tessaline {

// Whether the key a caller sent in "X-API-Key" equals the configured apiKey.
// Both are reduced to SHA-256 digests that are compared in constant time, so
// the time taken tells neither how much of the key matched nor its length.
bool apiKeyMatches(std::string_view received, std::string_view configured);

}  // namespace tessaline
