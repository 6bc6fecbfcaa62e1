/*
 * Turns the login retry settings into bounds and computes each jittered backoff delay from them.
 */
#include "token/retry_delay.hpp"

#include <random>

#include "base/saturating_time.hpp"

namespace tessaline {

RetryBounds retryBounds(const std::optional<LoginConfig>& login) {
  std::int64_t attempts = 5, base = 5, bound = 60;
  if (login) {
    if (login->RetryAttempts > 0) attempts = login->RetryAttempts;
    if (login->RetryInterval > 0) base = login->RetryInterval;
    if (login->RetryMaxInterval > 0) bound = login->RetryMaxInterval;
  }
  // An interval above the maximum raises the maximum: interval 90 with the maximum unset gives 90,
  // not 60.
  if (bound < base) bound = base;
  return {attempts, saturatingSeconds(base), saturatingSeconds(bound)};
}

std::chrono::nanoseconds retryDelay(std::chrono::nanoseconds base,
                                    std::chrono::nanoseconds upperBound, int64_t attempt) {
  // Jitter needs no cryptographic strength, only a random seed per thread.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::chrono::nanoseconds d = base;
  while (attempt > 1 && d < upperBound) {
    // Capping at the bound instead of doubling past half keeps d*2 from overflowing. Example: base
    // 5 s, bound 60 s and attempt 3 give 20 s, then a delay drawn from 10 to 20 s.
    d = d > upperBound / 2 ? upperBound : d * 2;
    --attempt;
  }
  if (d > upperBound) d = upperBound;
  int64_t half = d.count() / 2;
  std::uniform_int_distribution<int64_t> draw(0, half > 0 ? half : 0);
  return std::chrono::nanoseconds(half + draw(rng));
}

}  // namespace tessaline
