#pragma once

#include <chrono>

namespace tessaline {

// The delay before the next attempt after attempt number `attempt` (1 for
// the first) failed: the base doubled per earlier attempt up to `upperBound`,
// then a uniform draw between half of that and all of it.
std::chrono::nanoseconds retryDelay(std::chrono::nanoseconds base,
                                    std::chrono::nanoseconds upperBound, int64_t attempt);

}  // namespace tessaline
