#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace tessaline {

// True for exactly "localhost" or a loopback IP address (127.0.0.0/8, ::1).
bool isLoopbackHost(std::string_view host);

// Settings that load but deserve a remark, in a fixed order.
std::vector<std::string> configWarnings(const Config& config);

}  // namespace tessaline
