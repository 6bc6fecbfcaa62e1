#pragma once

#include <string>

#include "base/error.hpp"

namespace tessaline {

// 16 bytes from the cryptographically secure random source as 32 lower-case
// hexadecimal characters, or the random source's error.
Result<std::string> randomID();

}  // namespace tessaline
