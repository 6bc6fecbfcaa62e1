#pragma once

#include <cstdint>

namespace tessaline {

// A number no other call in this process has returned (never 0). Per-thread
// caches key what they keep by it: unlike an address, it is never reused by
// a later object, so a cache never mistakes a new owner for a destroyed one.
std::uint64_t newInstanceId();

}  // namespace tessaline
