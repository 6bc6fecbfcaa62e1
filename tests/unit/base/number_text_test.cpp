/*
 * Compares the three float formats. The general form uses an exponent from 1e+06 up and below
 * 0.0001 and spells out infinities and NaN; the plain form never uses one; the JSON form switches
 * to an exponent at 1e21 and for very small values such as 1.5e-7. A second test checks that
 * thousandths give the same text in the general and plain forms.
 */
#include "base/number_text.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(NumberText, ThreeForms) {
  struct Case {
    double v;
    const char *general, *plain, *json;
  } cases[] = {
      {0, "0", "0", "0"},
      {60, "60", "60", "60"},
      {0.5, "0.5", "0.5", "0.5"},
      {-2.25, "-2.25", "-2.25", "-2.25"},
      {123456, "123456", "123456", "123456"},
      {1e6, "1e+06", "1000000", "1000000"},
      {1234567, "1.234567e+06", "1234567", "1234567"},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001", "0.00001"},
      {1.5e-7, "1.5e-07", "0.00000015", "1.5e-7"},
      {1e21, "1e+21", "1000000000000000000000", "1e+21"},
      {1e20, "1e+20", "100000000000000000000", "100000000000000000000"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {1.7e9, "1.7e+09", "1700000000", "1700000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatFloatGeneral(c.v), c.general) << c.v;
    EXPECT_EQ(formatFloatPlain(c.v), c.plain) << c.v;
    EXPECT_EQ(formatFloatJSON(c.v), c.json) << c.v;
  }
  EXPECT_EQ(formatFloatGeneral(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(formatFloatGeneral(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(formatFloatGeneral(std::nan("")), "NaN");
}

// Thousandths (milliseconds from whole microseconds) take a shorter way to
// their text; it must be the text of the general conversion, which the plain
// form still takes.
TEST(NumberText, ThousandthsReadAsTheGeneralConversion) {
  auto same = [](double v) {
    const std::string general = formatFloatGeneral(v);
    if (general != formatFloatPlain(v)) {
      ADD_FAILURE() << v << ": " << general << " vs " << formatFloatPlain(v);
      return false;
    }
    return true;
  };
  // Every k/1000 from 0.001 to 19.999 is checked, and the test stops at the first mismatch so that
  // one fault is reported once.
  for (std::uint64_t k = 1; k < 20000; ++k) {
    if (!same(static_cast<double>(k) / 1000.0)) return;
  }
  // A fixed-seed xorshift generator gives a repeatable sweep of k from 1 to 999999999, that is,
  // values up to 999999.999.
  std::uint64_t x = 88172645463325252ULL;
  for (int i = 0; i < 200000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const std::uint64_t k = 1 + x % 999999999;
    if (!same(static_cast<double>(k) / 1000.0)) return;
  }
  // Values that are not exact thousandths, some next to rounding boundaries, must agree as well.
  for (double v : {0.0005, 0.0009999, 999999.9995, 0.1 + 0.2, 1.0 / 3.0, 12.3456}) {
    if (!same(v)) return;
  }
}

}  // namespace
}  // namespace tessaline
