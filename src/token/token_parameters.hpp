#pragma once

#include <string_view>

#include "base/error.hpp"
#include "config/config.hpp"

namespace tessaline {

// The response mapping used when a configuration names none:
// AccessToken -> access_token, RefreshToken -> refresh_token,
// ExpiresIn -> expires_in.
const StringMap& defaultTokenMapping();

// Checks a response mapping (logical token field -> member of the token
// answer) named `name` in messages. An empty mapping is replaced by the
// default one when `fillDefault` is set. Only AccessToken, RefreshToken,
// ExpiresIn and ExpiresAt may be mapped, and AccessToken must be.
Status checkTokenParameters(std::string_view name, StringMap& mapping, bool fillDefault);

}  // namespace tessaline
