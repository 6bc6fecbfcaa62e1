#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/time_format.hpp"
#include "config/config.hpp"
#include "token/token.hpp"

namespace tessaline {

// Registers an obtained token value so that later output masks it.
using TokenRegistrar = std::function<void(std::string_view)>;

// The JSON object of a token-endpoint answer; the literal null counts as an
// empty object. Nullopt for anything else.
std::optional<nlohmann::json> decodeTokenAnswer(std::string_view body);

// Builds the Token of a successful token-endpoint answer. `mapping` maps the
// logical names AccessToken, RefreshToken, ExpiresIn and ExpiresAt to member
// names of the answer; `now` becomes IssuedAt. Both token values are passed
// to `registerToken` (access token first) once the Token is complete.
Result<TokenPtr> extractToken(const nlohmann::json& answer, const StringMap& mapping,
                              const TokenConfig& settings, const TokenRegistrar& registerToken,
                              SystemTime now);

// Every text under which a token of a token-endpoint answer may appear: for
// each member `mapping` names as AccessToken or RefreshToken (in that order),
// its value as extractToken reads it and, where that differs, the value as
// written in `body` (escapes such as "\/" unresolved). A member given twice
// counts every time. Empty when `body` is not a JSON object.
std::vector<std::string> answerTokenTexts(std::string_view body, const StringMap& mapping);

// The expiry the answer states, before any safety margin: ExpiresIn (seconds
// from `now`, used only when strictly between 0 and 1e9), else ExpiresAt
// (Unix seconds or an RFC 3339 text), else none.
std::optional<SystemTime> responseExpiry(const nlohmann::json& answer, const StringMap& mapping,
                                         SystemTime now);

}  // namespace tessaline
