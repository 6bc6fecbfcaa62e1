#pragma once

#include <string>
#include <string_view>

namespace tessaline {

// The reason text of the oldest error on this thread's OpenSSL error queue
// (or `fallback` when the queue is empty); the queue is cleared so that a
// later failure does not report a stale cause.
std::string takeOpenSSLError(std::string_view fallback);

}  // namespace tessaline
