#pragma once

#include "base/error.hpp"
#include "config/config.hpp"

namespace tessaline {

// Replaces unset (0 or less) durations and sizes by their defaults and
// checks that the write timeout leaves room for a relayed request.
Status applyDefaults(Config& cfg);

// Trims and defaults the health and metrics paths, refuses bad or clashing
// paths of enabled endpoints and checks admin_port.
Status normaliseEndpoints(Config& cfg);

}  // namespace tessaline
