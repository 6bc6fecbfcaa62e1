#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace tessaline {

// The start-up and shutdown flags that readiness reports.
struct Lifecycle {
  std::atomic<bool> ready{false};
  std::atomic<bool> draining{false};
};

// The token's state as readiness shows it: "fixed", "none",
// "renewal_failed", "expired" or "valid", with the whole seconds until
// expiry (rounded down) whenever a token is held.
struct TokenStatus {
  std::string state;
  std::optional<int64_t> expiresInSeconds;
};

// A health answer: status code and JSON body (one object and a line feed),
// sent with "Content-Type: application/json" and "Cache-Control: no-store".
struct HealthAnswer {
  int status = 200;
  std::string body;
};

HealthAnswer livenessAnswer();
HealthAnswer readinessAnswer(const Lifecycle& lifecycle, const TokenStatus& token);

}  // namespace tessaline
