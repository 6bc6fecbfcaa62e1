/*
 * Converts JSON values from a token answer into text or a double. Numbers go through the shared
 * float formatter or straight to double, and strings are passed along or parsed by parseFloatText.
 * parseFloatText first takes off a sign and handles the infinity and NaN words. It then scans the
 * mantissa and exponent itself, both to check the syntax and to learn where the first significant
 * digit sits. Only then does it hand the unsigned text to std::from_chars, using that position to
 * tell an overflow from an underflow.
 */
#include "token/value_conversion.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/number_text.hpp"
#include "base/text.hpp"

namespace tessaline {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

Error syntaxError(std::string_view text) {
  return Error("invalid number " + quote(text));
}

}  // namespace

std::pair<std::string, bool> toString(const nlohmann::json& value) {
  if (value.is_number()) return {formatFloatPlain(value.get<double>()), true};
  if (value.is_string()) return {value.get<std::string>(), true};
  return {std::string(), false};
}

Result<double> toFloat64(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parseFloatText(value.get_ref<const std::string&>());
  return fail("cannot convert to float64");
}

Result<double> parseFloatText(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  bool signed_ = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    signed_ = true;
    s.remove_prefix(1);
  }
  const std::string lower = toLowerAscii(s);
  if (lower == "inf" || lower == "infinity") {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  // A signed NaN such as "-nan" falls through to the digit scan, finds no mantissa digit and fails
  // as a syntax error.
  if (lower == "nan" && !signed_) return std::numeric_limits<double>::quiet_NaN();

  // digits [. digits] [e [sign] digits], at least one mantissa digit.
  std::size_t i = 0;
  std::size_t mantissaDigits = 0;
  // Position of the first non-zero digit relative to the decimal point, to
  // tell an overflow from an underflow when the value is out of range.
  int64_t leadExponent = 0;
  bool seenNonZero = false;
  bool afterPoint = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.' && !afterPoint) {
      afterPoint = true;
      continue;
    }
    if (!isDigit(c)) break;
    ++mantissaDigits;
    if (!seenNonZero && c != '0') {
      seenNonZero = true;
    }
    // For "120.5" leadExponent ends at 3, the integer digits counted from the first non-zero one;
    // for "0.004" it ends at -2, the zeros after the point before the 4.
    if (!afterPoint && seenNonZero) ++leadExponent;
    if (afterPoint && !seenNonZero) --leadExponent;
  }
  if (mantissaDigits == 0) return fail(syntaxError(text));
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      expNegative = s[i] == '-';
      ++i;
    }
    const std::size_t start = i;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // The cap keeps the accumulator within int64_t on a very long exponent; past it the value
      // only feeds the sign test of leadExponent + exponent below.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (i == start) return fail(syntaxError(text));
    if (expNegative) exponent = -exponent;
  }
  // Trailing text such as "1.5x" or "1e5e" makes the whole string invalid: a value must be
  // consumed in full.
  if (i != s.size()) return fail(syntaxError(text));

  // from_chars refuses a leading '+': it gets the unsigned part and the sign
  // is applied here.
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // "1e400" gives 1 + 400 > 0 and is an overflow; "0.001e-400" gives -2 - 400 and becomes zero.
    // A mantissa of only zeros never counts as an overflow.
    if (seenNonZero && leadExponent + exponent > 0) {
      return fail("number " + quote(text) + " out of range");
    }
    v = 0;  // underflow rounds to zero
  } else if (ec != std::errc() || ptr != s.data() + s.size()) {
    return fail(syntaxError(text));
  }
  // Negating after the conversion keeps the sign on a zero: "-1e-400" yields -0.0.
  return negative ? -v : v;
}

}  // namespace tessaline
