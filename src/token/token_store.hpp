#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/per_thread_cache.hpp"
#include "config/config.hpp"
#include "ops/health.hpp"
#include "ops/logging.hpp"
#include "token/token.hpp"

namespace tessaline {

// Returned when a caller's wait for a renewal runs out.
extern const Error errTokenWaitTimedOut;
// Returned when a caller's wait for a renewal is cancelled ("context canceled").
extern const Error errTokenWaitCanceled;

// The one access token of the process. The common path is one short lock;
// when the held token is missing or expired, one renewal ("flight") runs at
// a time and every caller that arrives meanwhile joins it and shares its
// outcome. A caller that stops waiting does not cancel the flight: its
// outcome is recorded and serves later callers.
class TokenStore {
 public:
  using Renewer = std::function<boost::asio::awaitable<Result<TokenPtr>>(ConfigPtr)>;
  using Clock = std::function<SystemTime()>;

  TokenStore(boost::asio::any_io_executor executor, Renewer renew, Logger log, Clock clock = {});
  ~TokenStore();
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  TokenPtr currentToken() const;
  // The held token when it is still valid, else null: the common path of
  // getValidToken, without the coroutine around it.
  TokenPtr validToken() const;
  void recordRenewal(const Result<TokenPtr>& outcome);

  // The readiness view: "none", "renewal_failed", "expired" or "valid".
  TokenStatus status() const;
  // Seconds (with fractions) until the held token expires; 0 with none held.
  double expiresInSeconds() const;

  // A valid token, renewing when needed; no time limit.
  boost::asio::awaitable<Result<TokenPtr>> getValidToken(ConfigPtr config);
  // The same, giving up after token_wait_timeout (30 s when 0) with
  // errTokenWaitTimedOut.
  boost::asio::awaitable<Result<TokenPtr>> getValidTokenWithTimeout(ConfigPtr config);
  // Renews unless the held token is no longer `seen` (someone else renewed).
  boost::asio::awaitable<Status> renewUnlessRenewed(ConfigPtr config, TokenPtr seen);

 private:
  struct Flight;
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  boost::asio::awaitable<Result<TokenPtr>> obtain(ConfigPtr config, Deadline deadline);
  // Marks a new flight as the one in progress (mu_ held); launch() then
  // starts its renewal, after mu_ is released.
  std::shared_ptr<Flight> newFlightLocked();
  void launch(std::shared_ptr<Flight> flight, ConfigPtr config);
  void recordLocked(const Result<TokenPtr>& outcome);
  boost::asio::awaitable<Result<TokenPtr>> await(std::shared_ptr<Flight> flight, Deadline deadline);
  // The injected clock, or the system clock called directly: the common
  // path reads it on every call.
  SystemTime now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }
  bool valid(const TokenPtr& token) const { return token && now() <= token->ExpiresAt; }

  boost::asio::any_io_executor executor_;
  Renewer renew_;
  Logger log_;
  Clock clock_;  // empty: the system clock

  // What a thread read last: taken again only after generation_ moved.
  struct LastRead {
    std::uint64_t generation = 0;
    TokenPtr token;
    SystemTime expiresAt{};
  };
  mutable PerThreadCache<LastRead> lastRead_;
  // Counts the changes of token_, so that a thread that read it before can
  // tell without the lock whether what it read is still held.
  alignas(64) std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex mu_;
  TokenPtr token_;
  SystemTime heldExpiresAt_{};  // token_->ExpiresAt
  std::optional<Error> lastErr_;
  uint64_t renewals_ = 0;
  std::shared_ptr<Flight> inFlight_;
};

}  // namespace tessaline
