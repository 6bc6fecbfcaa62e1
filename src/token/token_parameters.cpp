/*
 * Checks a token-answer mapping from logical token names to member names of the answer, after
 * optionally filling an empty mapping with the default one. Every key must be one of the four
 * logical names, and AccessToken must map to a member that is not blank.
 */
#include "token/token_parameters.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "base/text.hpp"

namespace tessaline {

namespace {

constexpr std::array<std::string_view, 4> logicalNames = {"AccessToken", "RefreshToken",
                                                          "ExpiresIn", "ExpiresAt"};

}  // namespace

const StringMap& defaultTokenMapping() {
  static const StringMap mapping = {
      {"AccessToken", "access_token"},
      {"RefreshToken", "refresh_token"},
      {"ExpiresIn", "expires_in"},
  };
  return mapping;
}

Status checkTokenParameters(std::string_view name, StringMap& mapping, bool fillDefault) {
  // The default is used only when the mapping is wholly empty, so a partial mapping is never
  // merged with it.
  if (mapping.empty() && fillDefault) mapping = defaultTokenMapping();
  // The map iterates its keys in ascending byte order.
  for (const auto& [key, member] : mapping) {
    if (std::find(logicalNames.begin(), logicalNames.end(), key) == logicalNames.end()) {
      std::string valid;
      for (std::string_view n : logicalNames) {
        if (!valid.empty()) valid += ", ";
        valid += n;
      }
      return fail(std::string(name) + " has unknown key " + quote(key) + " (valid: " + valid + ")");
    }
  }
  auto access = mapping.find("AccessToken");
  // An AccessToken mapped to whitespace only counts as unmapped.
  if (access == mapping.end() || trimSpace(access->second).empty()) {
    return fail(std::string(name) + " must map AccessToken to a field of the token response");
  }
  return {};
}

}  // namespace tessaline
