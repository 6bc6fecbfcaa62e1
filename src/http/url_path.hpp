#pragma once

#include <string>
#include <string_view>

namespace tessaline::net {

// A path escaped for a URL: letters, digits, "-_.~" and "$&+,/:;=@" kept,
// every other byte as %XX.
std::string escapeUrlPath(std::string_view path);

}  // namespace tessaline::net
