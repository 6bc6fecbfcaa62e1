#pragma once

#include <string>

#include "base/error.hpp"

namespace tessaline {

// Reads a whole file. Failures read like "open config.json: no such file or
// directory" or "read /etc: is a directory".
Result<std::string> readWholeFile(const std::string& path);

// The operating system's text for an error number, starting lower case
// ("no such file or directory").
std::string systemErrorText(int errnum);

}  // namespace tessaline
