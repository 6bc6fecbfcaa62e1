/*
 * Adds, subtracts and converts 64-bit counts with the compiler's overflow builtins. When the exact
 * result does not fit, it returns the int64 maximum or minimum instead of a wrapped value.
 */
#include "base/saturating_time.hpp"

namespace tessaline {

namespace {
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
}  // namespace

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}

std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
  return r;
}

std::chrono::nanoseconds saturatingSeconds(std::int64_t seconds) {
  std::int64_t r = 0;
  // Example: 10^10 seconds is past what nanoseconds can hold, so it gives the maximum.
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &r)) {
    return std::chrono::nanoseconds(seconds > 0 ? kMax : kMin);
  }
  return std::chrono::nanoseconds(r);
}

}  // namespace tessaline
