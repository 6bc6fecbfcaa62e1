#pragma once

#include <string>
#include <vector>

namespace tessaline {

// The whole process: command line, start-up, serving until a signal or a
// server failure, and the graceful stop. Returns the exit status (fatal
// failures end the process directly with status 1).
int runRelayProcess(const std::vector<std::string>& args);

}  // namespace tessaline
