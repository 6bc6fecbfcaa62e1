#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tessaline {

// Deepest nesting accepted in a secret or a service's answer: far beyond any
// real document, low enough that nothing recursing over it runs out of stack.
inline constexpr std::size_t kMaxSecretJsonDepth = 512;

// Decodes one JSON document (white space around it allowed). Errors never
// quote the text, which may be a secret.
Result<nlohmann::json> parseSecretJson(std::string_view text);

// Compact JSON text: object members by name, numbers as doubles in their
// shortest form, < > & as \u003c \u003e \u0026. Fails for a value JSON cannot
// hold (a non-finite number).
Result<std::string> compactJson(const nlohmann::json& value);

}  // namespace tessaline
