#pragma once

#include <string_view>

namespace tessaline {

// The standard reason phrase of an HTTP status code ("Not Found"); empty for
// a code without one.
std::string_view statusText(int code);

}  // namespace tessaline
