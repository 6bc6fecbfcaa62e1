#pragma once

#include "base/error.hpp"
#include "config/config.hpp"

namespace tessaline {

// server.max_header_bytes_in_flight when unset: the header bytes that all
// requests in flight may hold together. A head is held about twice while its
// request waits upstream (as parsed, and as sent on), so this keeps the heads
// of the whole process near 128 MiB, half of the 256 MiB a container of the
// shipped Kubernetes manifest may use, and still lets 64 requests with the
// largest head allowed by default (1 MiB) be in flight at once.
inline constexpr int64_t kDefaultMaxHeaderBytesInFlight = 64 << 20;

// relay.timeout (seconds) and max_request_body_bytes when unset.
inline constexpr int64_t kDefaultRelayTimeout = 60;
inline constexpr int64_t kDefaultMaxRequestBodyBytes = 10 << 20;

// Replaces unset (0 or less) durations and sizes by their defaults and
// checks that the write timeout leaves room for a relayed request.
Status applyDefaults(Config& cfg);

// Trims and defaults the health and metrics paths, refuses bad or clashing
// paths of enabled endpoints and checks admin_port.
Status normaliseEndpoints(Config& cfg);

}  // namespace tessaline
