/*
 * Runs the background renewal loop. On each pass it waits either until the held token's refresh
 * point or for a backoff after failures, then asks the store to renew unless another caller
 * already replaced the token it saw. The count of consecutive failures chooses between the two
 * waits and resets on success. The configuration is loaded before the wait is computed and again
 * just before renewing.
 */
#include "token/token_refresher.hpp"

#include "base/saturating_time.hpp"
#include "base/stop_signal.hpp"
#include "base/time_format.hpp"
#include "ops/logging.hpp"
#include "token/retry_delay.hpp"
#include "token/token_store.hpp"

namespace tessaline {

namespace asio = boost::asio;
using std::chrono::nanoseconds;
using std::chrono::seconds;

SystemTime refreshDue(const TokenPtr& token, double fraction, SystemTime now) {
  if (!token) return now;
  auto lifetime = std::chrono::duration_cast<nanoseconds>(token->ExpiresAt - token->IssuedAt);
  // For example, a token issued at 0 s that expires at 3600 s is due at 2880 s with fraction 0.8.
  // The one-second floor keeps a zero fraction or a zero lifetime from making the loop spin.
  auto span = nanoseconds(static_cast<int64_t>(static_cast<double>(lifetime.count()) * fraction));
  if (span < seconds(1)) span = seconds(1);
  return token->IssuedAt + std::chrono::duration_cast<SystemTime::duration>(span);
}

namespace {

// The backoff after `failures` failed renewals in a row.
nanoseconds backoff(const Config& config, int64_t failures) {
  const RetryBounds bounds = retryBounds(config.Login);
  return retryDelay(bounds.base, bounds.upperBound, failures);
}

}  // namespace

asio::awaitable<void> runTokenRefresher(TokenStore& store, std::function<ConfigPtr()> loadConfig,
                                        StopSignal& stop, Logger log,
                                        std::function<SystemTime()> clock) {
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  int64_t failures = 0;
  while (true) {
    ConfigPtr config = loadConfig();
    SystemTime now = clock();
    // Once the due time has passed, the wait is zero or negative and renewal starts without
    // sleeping.
    auto wait = failures == 0
                    ? std::chrono::duration_cast<nanoseconds>(
                          refreshDue(store.currentToken(), config->Token.refreshAt(), now) - now)
                    : backoff(*config, failures);
    if (wait > nanoseconds::zero()) {
      if (!co_await stop.sleepFor(wait)) co_return;
      // An on-demand renewal may have moved the due time while we slept.
      if (failures == 0) continue;
    }
    if (stop.stopped()) co_return;

    // The token read here is passed as `seen`. If a request renews it in the meantime, that counts
    // as success and the token is not renewed twice.
    TokenPtr seen = store.currentToken();
    config = loadConfig();
    Status outcome = co_await store.renewUnlessRenewed(config, seen);
    if (outcome) {
      if (failures > 0)
        log.info("Background token renewal recovered", {{"failed_attempts", failures}});
      failures = 0;
      continue;
    }
    ++failures;
    if (seen) {
      log.warn("Background token renewal failed; retrying",
               {{"error", outcome.error()},
                {"consecutive_failures", failures},
                {"token_expires_at", formatRFC3339(seen->ExpiresAt)}});
    } else {
      log.warn("Background token renewal failed; retrying",
               {{"error", outcome.error()}, {"consecutive_failures", failures}});
    }
  }
}

}  // namespace tessaline
