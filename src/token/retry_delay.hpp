#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "config/config.hpp"

namespace tessaline {

// How often a login is tried and how long the waits between tries are:
// login.retry_attempts (5 when unset), login.retry_interval (5 s) and
// login.retry_max_interval (60 s, never below the interval). Both the login
// retries and the background renewal's backoff wait by these.
struct RetryBounds {
  std::int64_t attempts = 5;
  std::chrono::nanoseconds base = std::chrono::seconds(5);
  std::chrono::nanoseconds upperBound = std::chrono::seconds(60);
};
RetryBounds retryBounds(const std::optional<LoginConfig>& login);

// The delay before the next attempt after attempt number `attempt` (1 for
// the first) failed: the base doubled per earlier attempt up to `upperBound`,
// then a uniform draw between half of that and all of it.
std::chrono::nanoseconds retryDelay(std::chrono::nanoseconds base,
                                    std::chrono::nanoseconds upperBound, int64_t attempt);

}  // namespace tessaline
