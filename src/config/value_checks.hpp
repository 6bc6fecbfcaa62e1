#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessaline {

// Checks of single written values that several sections share.

// Requires an http or https URL with a host; values holding "${" are
// accepted as they are, since placeholders complete them later.
Status checkURL(std::string_view name, std::string_view value);

// True when a method setting holds a blank, a tab or "/", which no HTTP
// method may contain.
bool hasMethodSeparator(std::string_view method);

// Trims and upper-cases `method` in place; refuses one holding a blank, a
// tab or "/". An empty method stays empty.
Status normaliseMethod(std::string_view name, std::string& method);

}  // namespace tessaline
