#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"

namespace tessaline {

inline constexpr const char* kVersion = "2.2.1";

// The parsed command line.
struct CliOptions {
  std::string configFile;
  bool checkConfig = false;
  std::string logLevel;
  std::string logFormat;
  bool showVersion = false;
  bool showHelp = false;

  // The command-line overrides of the configuration: log level and format.
  void apply(Config& config) const;
};

// The help text; it has no line break after its last line.
const std::string& usageText();

// Parses the arguments after the program name. The option parser's own
// one-line fault reports are written to `errorOutput`.
Result<CliOptions> parseArgs(const std::vector<std::string>& args, std::FILE* errorOutput);

}  // namespace tessaline
