#pragma once

#include <cstdio>

#include "startup/cli.hpp"

namespace tessaline {

// Checks the configuration file named on the command line without contacting
// anything; reports on the two streams and returns the exit status (0 or 1).
int checkConfig(const CliOptions& options, std::FILE* output, std::FILE* errorOutput);

}  // namespace tessaline
