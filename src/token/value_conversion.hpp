#pragma once

#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace tessaline {

// A JSON value of a token answer as text: a number (always taken as a
// double) becomes its shortest round-trip decimal text without an exponent,
// a string is returned unchanged; any other kind gives {"", false}.
std::pair<std::string, bool> toString(const nlohmann::json& value);

// A JSON value of a token answer as a double: a number as it is, a string
// parsed as a whole in decimal notation (optional sign, fraction and
// exponent; also "inf", "infinity" with an optional sign and "nan", any
// letter case). Text that does not parse or overflows a double is an error;
// any other kind fails with "cannot convert to float64".
Result<double> toFloat64(const nlohmann::json& value);

// The text rules of toFloat64 on their own.
Result<double> parseFloatText(std::string_view text);

}  // namespace tessaline
