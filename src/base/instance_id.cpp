/*
 * Hands out ids from one process-wide atomic counter that starts at 1.
 */
#include "base/instance_id.hpp"

#include <atomic>

namespace tessaline {

std::uint64_t newInstanceId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tessaline
