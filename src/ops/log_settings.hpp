#pragma once

#include "base/error.hpp"
#include "config/config.hpp"

namespace tessaline {

// Trims, lower-cases and defaults log_level (debug when the older "debug"
// switch is on and no level is written, else info) and log_format (text);
// refuses other names; afterwards Debug is true exactly for the debug level.
Status normaliseLogging(Config& cfg);

}  // namespace tessaline
