#pragma once

#include <optional>

#include "base/error.hpp"
#include "config/config.hpp"

namespace tessaline {

// Checks of the token sections, run while a configuration is validated.
// They normalise login.method, login.client_auth and refresh.method in place
// and fill in the default response mapping where allowed. An absent section
// passes.
Status validateLogin(std::optional<LoginConfig>& login);
Status validateRefresh(std::optional<RefreshConfig>& refresh);
Status validateTokenSettings(const TokenConfig& token);

}  // namespace tessaline
