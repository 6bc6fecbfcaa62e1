#pragma once

#include <string>
#include <string_view>

namespace tessaline {

// The form in which a token may appear in output: empty stays empty, up to
// 8 bytes becomes "[REDACTED]", longer values keep their first 4 bytes
// followed by "…(len=N)" with N the length in bytes.
std::string maskToken(std::string_view token);

}  // namespace tessaline
