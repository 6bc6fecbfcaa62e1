#pragma once

#include <cstddef>
#include <string>

#include "base/error.hpp"

namespace tessaline {

// The largest file the program reads. Far above any real configuration, key
// or certificate (kilobytes, a CA bundle a few hundred), it only stops a path
// such as /dev/zero or an endless pipe from growing the process without end.
inline constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

// Reads a whole file in chunks; pipes and devices are read like regular
// files, up to kMaxFileBytes. Failures read like "open config.json: no such
// file or directory", "read /etc: is a directory" or "/dev/zero: file is
// larger than 16777216 bytes".
Result<std::string> readWholeFile(const std::string& path);

// The operating system's text for an error number, starting lower case
// ("no such file or directory").
std::string systemErrorText(int errnum);

}  // namespace tessaline
