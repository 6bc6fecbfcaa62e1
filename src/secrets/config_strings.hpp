#pragma once

#include <functional>
#include <string>

#include "config/config.hpp"

namespace tessaline {

// Calls `visit` on every string of the record that the configuration file
// can set, in the order of the file's schema: list items in order, the values
// (never the keys) of maps in key order, present optional sections only, and
// the strings at any depth of "jwt_claims". Values worked out while loading
// (the parsed network lists) are not visited.
void forEachConfigString(Config& config, const std::function<void(std::string&)>& visit);

}  // namespace tessaline
