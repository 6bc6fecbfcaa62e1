/*
 * Formats doubles as shortest round-trip decimal text. shortestDigits splits a value into its
 * significant digits and the position of the decimal point using std::to_chars, then fixedForm or
 * exponentForm lays them out. The three public functions differ only in when they choose the
 * exponent form and how many exponent digits it gets.
 */
#include "base/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaline {
namespace {

// The shortest decimal digits of |v| and the position of the decimal point:
// value = 0.DIGITS × 10^point.
struct Digits {
  bool negative = false;
  std::string digits;
  int point = 0;
};

Digits shortestDigits(double v) {
  Digits d;
  d.negative = std::signbit(v);
  char buf[64];
  // Scientific format without a precision gives the shortest digits that read back as the same
  // double: 1500 gives "1.5e+03", so digits "15" and point 4.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  for (char c : mant) {
    if (c != '.') d.digits.push_back(c);
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = exp + 1;
  // Zero prints as "0e+00"; point 1 makes it come out as "0".
  if (d.digits == "0") d.point = 1;
  return d;
}

std::string special(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

std::string fixedForm(const Digits& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  // With digits "15": point -2 gives "0.0015", point 4 gives "1500", and point 1 gives "1.5".
  if (d.point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-d.point), '0');
    out.append(d.digits);
  } else if (d.point >= n) {
    out.append(d.digits);
    out.append(static_cast<std::size_t>(d.point - n), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.point));
  }
  return out;
}

std::string exponentForm(const Digits& d, bool twoDigitExponent) {
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  int exp = d.point - 1;
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  int a = exp < 0 ? -exp : exp;
  // Only the general form pads to two digits: 1.5e-07 there, 1.5e-7 in JSON.
  if (a < 10 && twoDigitExponent) out.push_back('0');
  out.append(std::to_string(a));
  return out;
}

// A whole number of thousandths below a million, as every duration in
// milliseconds from whole microseconds is: the double nearest to k/1000
// prints as that decimal (any shorter decimal is at least 0.001 away), so
// its text is written without the general conversion.
std::optional<std::string> thousandths(double v) {
  // Zero, negatives and NaN fail this test and take the general path.
  if (!(v >= 0.001 && v < 1e6)) return std::nullopt;
  const auto k = static_cast<std::uint64_t>(std::llround(v * 1000.0));
  if (static_cast<double>(k) / 1000.0 != v) return std::nullopt;
  char buf[24];
  char* end = std::to_chars(buf, buf + sizeof buf, k / 1000).ptr;
  // Trailing zeros of the fraction are left out: k 1500 gives "1.5", k 250 gives "0.25", and k
  // 1005 gives "1.005".
  if (std::uint64_t frac = k % 1000; frac != 0) {
    *end++ = '.';
    *end++ = static_cast<char>('0' + frac / 100);
    frac %= 100;
    if (frac != 0) *end++ = static_cast<char>('0' + frac / 10);
    if (frac % 10 != 0) *end++ = static_cast<char>('0' + frac % 10);
  }
  return std::string(buf, end);
}

}  // namespace

std::string formatFloatGeneral(double v) {
  if (std::optional<std::string> quick = thousandths(v)) return std::move(*quick);
  if (!std::isfinite(v)) return special(v);
  Digits d = shortestDigits(v);
  int exp = d.point - 1;
  // Exponents below -4 or from 6 on take exponent form: 1e6 gives "1e+06", while 123456 stays
  // plain.
  if (v != 0 && (exp < -4 || exp >= 6)) return exponentForm(d, true);
  return fixedForm(d);
}

std::string formatFloatPlain(double v) {
  if (!std::isfinite(v)) return special(v);
  return fixedForm(shortestDigits(v));
}

std::string formatFloatJSON(double v) {
  if (!std::isfinite(v)) return special(v);
  double a = std::fabs(v);
  Digits d = shortestDigits(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) return exponentForm(d, false);
  return fixedForm(d);
}

}  // namespace tessaline
