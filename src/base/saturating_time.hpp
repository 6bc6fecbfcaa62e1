#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace tessaline {

// Settings and answers name whole seconds of any 64-bit size, far beyond what
// a nanosecond count can hold; conversions and sums pin at the range's ends
// instead of wrapping, so a huge time-out means "never" rather than "at once".

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);
std::int64_t saturatingSub(std::int64_t a, std::int64_t b);
std::chrono::nanoseconds saturatingSeconds(std::int64_t seconds);

// `from` + `d`, pinned to the clock's last instant.
template <class Clock>
typename Clock::time_point saturatingDeadline(typename Clock::time_point from,
                                              std::chrono::nanoseconds d) {
  using Duration = typename Clock::duration;
  static_assert(std::is_same_v<typename Duration::period, std::nano>,
                "a nanosecond clock is assumed");
  return typename Clock::time_point(
      Duration(saturatingAdd(from.time_since_epoch().count(), d.count())));
}

}  // namespace tessaline
