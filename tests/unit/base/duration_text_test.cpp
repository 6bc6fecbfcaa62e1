/*
 * Checks formatDuration's text: zero is "0s", values under a second take the largest fitting unit
 * with the shortest fraction, and from a second up they read as hours, minutes and seconds, down
 * to both int64 nanosecond limits.
 */
#include "base/duration_text.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace tessaline {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, LargestUnitFirstWithShortestFraction) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string out;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {2min, "2m0s"},
      {3h + 2min + 1s + 500ms, "3h2m1.5s"},
      {1h, "1h0m0s"},
      {-1500ms, "-1.5s"},
      {-5ns, "-5ns"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.out) << c.in.count();
}

}  // namespace
}  // namespace tessaline
