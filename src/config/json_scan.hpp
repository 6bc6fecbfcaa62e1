#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

// A JSON syntax checker and the small readers that work on text it accepted.
// The checker is iterative and bounds the nesting depth, so no input, however
// deep or malformed, makes anything recurse; its messages follow the wording
// of the standard Go decoder ("invalid character 'x' looking for beginning of
// value", "unexpected EOF", "EOF").
namespace tessaline::jsonscan {

// Deepest nesting of arrays and objects accepted.
inline constexpr std::size_t maxNestingDepth = 10000;

bool isSpace(char c);
std::size_t skipSpace(std::string_view text, std::size_t pos);

// Checks the one JSON value that starts after optional white space at the
// beginning of `text`; returns the offset just past it. Bytes after the
// value are not looked at. Empty or blank input gives "EOF"; input that ends
// inside the value gives "unexpected EOF".
Result<std::size_t> scanValue(std::string_view text, std::size_t maxDepth = maxNestingDepth);

// The readers below take text that scanValue accepted and `pos` at the first
// byte of a value (or of a string, for stringEnd).
std::size_t valueEnd(std::string_view text, std::size_t pos);
std::size_t stringEnd(std::string_view text, std::size_t pos);

// The text of a string literal (quotes included in `literal`), escapes
// resolved; invalid UTF-8 and unpaired surrogates become U+FFFD.
std::string unquote(std::string_view literal);

// The "'x'" form of a byte used in syntax messages.
std::string quoteChar(unsigned char c);

}  // namespace tessaline::jsonscan
