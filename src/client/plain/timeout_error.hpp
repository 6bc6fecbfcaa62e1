#pragma once

#include <fmt/format.h>
#include <chrono>
#include <string_view>

#include "base/error.hpp"
#include "client/client_errors.hpp"

namespace tessaline::net::detail {

// The time-out of a step that began at `start`, worded as curl words it:
// "Connection timed out after 1001 milliseconds".
inline Error timeoutAfter(std::string_view what, std::chrono::steady_clock::time_point start) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return clientError(errClientTimeout, fmt::format("{} timed out after {} milliseconds", what,
                                                   static_cast<long>(millis.count())));
}

}  // namespace tessaline::net::detail
