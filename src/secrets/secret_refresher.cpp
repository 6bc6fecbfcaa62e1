/*
 * Runs a periodic rebuild loop that publishes each successful record and reports every outcome to
 * metrics. The tick arithmetic is kept in a separate pure function.
 */
#include "secrets/secret_refresher.hpp"

#include "base/stop_signal.hpp"
#include "ops/metrics.hpp"

namespace tessaline {

namespace asio = boost::asio;

asio::awaitable<void> runSecretRefresher(StopSignal& stop,
                                         std::chrono::steady_clock::duration interval,
                                         ConfigRebuild rebuild, CurrentConfig& current,
                                         Metrics& metrics, Logger log,
                                         std::function<SystemTime()> clock) {
  using steady = std::chrono::steady_clock;
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  // A zero or negative interval disables refreshing; otherwise nextRefreshTick would divide by it.
  if (interval <= steady::duration::zero()) co_return;
  steady::time_point due = steady::now() + interval;
  for (;;) {
    steady::duration wait = due - steady::now();
    if (wait > steady::duration::zero()) {
      if (!co_await stop.sleepFor(wait)) co_return;
    } else if (stop.stopped()) {
      co_return;
    }
    auto rebuilt = co_await rebuild();
    Status outcome = rebuilt ? Status{} : Status(std::unexpected(rebuilt.error()));
    metrics.observeSecretRefresh(outcome);
    if (rebuilt) {
      current.store(std::move(*rebuilt));
      log.debug("Secrets re-fetched");
    } else {
      auto next = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          clock() + std::chrono::duration_cast<std::chrono::system_clock::duration>(interval));
      log.warn("Re-fetching secrets failed; keeping the current values",
               {{"error", rebuilt.error()}, {"next_attempt", formatRFC3339(next)}});
    }
    due = nextRefreshTick(due, steady::now(), interval);
  }
}

std::chrono::steady_clock::time_point nextRefreshTick(
    std::chrono::steady_clock::time_point due, std::chrono::steady_clock::time_point now,
    std::chrono::steady_clock::duration interval) {
  // The earlier of the missed ticks are dropped.
  due += interval;
  // Example with interval 10: due 10 and now 35 first give 20, then 20 + ((35 - 20) / 10) * 10 =
  // 30, which is already past, so the next rebuild starts at once.
  if (due <= now) due += ((now - due) / interval) * interval;
  return due;
}

}  // namespace tessaline
