#include "token/retry_delay.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

using std::chrono::seconds;

TEST(RetryDelay, StaysWithinHalfAndWholeOfTheDoubledBase) {
  struct Case {
    int base, bound, attempt, low, high;
  } cases[] = {
      {5, 60, 1, 2500, 5000},    {5, 60, 2, 5000, 10000},   {5, 60, 3, 10000, 20000},
      {5, 60, 4, 20000, 40000},  {5, 60, 5, 30000, 60000},  {5, 60, 9, 30000, 60000},
      {30, 30, 1, 15000, 30000}, {30, 30, 4, 15000, 30000},
  };
  for (const auto& c : cases) {
    std::chrono::nanoseconds lo = std::chrono::milliseconds(c.high), hi{0};
    for (int i = 0; i < 2000; ++i) {
      auto d = retryDelay(seconds(c.base), seconds(c.bound), c.attempt);
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    EXPECT_GE(lo, std::chrono::milliseconds(c.low)) << c.attempt;
    EXPECT_LE(hi, std::chrono::milliseconds(c.high)) << c.attempt;
    // The draw spreads over the range rather than sitting at one end.
    EXPECT_LT(lo, std::chrono::milliseconds(c.low + (c.high - c.low) / 10));
    EXPECT_GT(hi, std::chrono::milliseconds(c.high - (c.high - c.low) / 10));
  }
}

TEST(RetryBounds, DefaultsApplyPerValueAndTheBoundNeverFallsBelowTheInterval) {
  struct Case {
    std::optional<int64_t> attempts, interval, maxInterval;  // nullopt: no login section
    int64_t wantAttempts, wantBase, wantBound;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, 5, 5, 60},
      {0, 0, 0, 5, 5, 60},
      {-3, -1, -9, 5, 5, 60},
      {2, 7, 0, 2, 7, 60},
      {1, 90, 0, 1, 90, 90},  // a long interval lifts the default bound
      {3, 20, 10, 3, 20, 20},
      {9, 1, 4, 9, 1, 4},
  };
  for (const auto& c : cases) {
    std::optional<LoginConfig> login;
    if (c.attempts) {
      login.emplace();
      login->RetryAttempts = *c.attempts;
      login->RetryInterval = *c.interval;
      login->RetryMaxInterval = *c.maxInterval;
    }
    const RetryBounds b = retryBounds(login);
    EXPECT_EQ(b.attempts, c.wantAttempts) << c.wantBase;
    EXPECT_EQ(b.base, seconds(c.wantBase));
    EXPECT_EQ(b.upperBound, seconds(c.wantBound)) << c.wantBase;
  }
  // Huge values saturate rather than wrap.
  LoginConfig huge;
  huge.RetryInterval = INT64_MAX;
  EXPECT_GT(retryBounds(huge).upperBound, std::chrono::hours(24 * 365));
}

}  // namespace
}  // namespace tessaline
