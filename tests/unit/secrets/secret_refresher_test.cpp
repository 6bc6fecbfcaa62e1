/*
 * Drives runSecretRefresher, which calls a rebuild callback on each interval tick and swaps a
 * successful result into a CurrentConfig. It counts every outcome in the secretRefreshes metric
 * and logs a failure together with the time of the next attempt. Each test's rebuild lambda stops
 * the shared StopSignal after a set number of calls, so the refresher returns and the test can
 * check the call count, the held record and the counters. nextRefreshTick is tested alone for how
 * ticks missed during a slow rebuild are scheduled, and a threaded test reads CurrentConfig while
 * swaps happen.
 */
#include "secrets/secret_refresher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/stop_signal.hpp"
#include "ops/metrics.hpp"
#include "unit/secrets/secrets_test_support.hpp"

namespace tessaline {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

ConfigPtr recordNumber(int n) {
  auto c = std::make_shared<Config>();
  c->APIKey = "key-" + std::to_string(n);
  c->Relay.URL = "http://up/" + std::to_string(n);
  c->Relay.Headers = {{"X-N", std::to_string(n)}};
  return c;
}

class RefresherTest : public ::testing::Test {
 protected:
  // registry_ is declared before metrics_, so it already exists when metrics_ registers into it.
  RefresherTest() : metrics_(registry_, "test") {}

  double refreshes(std::string_view result) {
    return metrics_.secretRefreshes.withLabelValues(result).value();
  }

  CoroutineRunner runner_;
  MetricsRegistry registry_;
  Metrics metrics_;
  CapturedLog log_;
  StopSignal stop_;
};

TEST_F(RefresherTest, SwapsGoodRecordsAndKeepsTheCurrentOneOnFailure) {
  CurrentConfig current{recordNumber(0)};
  std::atomic<int> calls{0};
  // Call 2 fails and call 4 stops the loop yet still returns a record; so calls 1, 3 and 4 succeed
  // and record 4 is the one left in place.
  ConfigRebuild rebuild = [&]() -> asio::awaitable<Result<ConfigPtr>> {
    int n = ++calls;
    if (n == 2) co_return fail("failed to resolve secrets from managers: vault down");
    if (n == 4) stop_.stop();
    co_return recordNumber(n);
  };
  SystemTime fixed = std::chrono::system_clock::from_time_t(1'800'000'000);
  // Spawning with a future instead of runner_.run lets the test bound the wait at ten seconds.
  auto done = asio::co_spawn(runner_.io(),
                             runSecretRefresher(stop_, 50ms, rebuild, current, metrics_, log_.log,
                                                [fixed] { return fixed; }),
                             asio::use_future);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(calls.load(), 4);
  EXPECT_EQ(current.load()->APIKey, "key-4");
  EXPECT_EQ(refreshes("success"), 3);
  EXPECT_EQ(refreshes("failure"), 1);
  const std::string text = log_.text();
  const std::string next = formatRFC3339(fixed);  // + 50 ms rounds down to the same second
  EXPECT_NE(text.find(R"("level":"WARN","msg":"Re-fetching secrets failed; keeping the current )"
                      R"(values","error":"failed to resolve secrets from managers: vault down",)"
                      R"("next_attempt":")" +
                      next + "\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("msg":"Secrets re-fetched")"), std::string::npos);
}

TEST_F(RefresherTest, StopsWithoutRebuildingOnceStopped) {
  CurrentConfig current{recordNumber(0)};
  int calls = 0;
  ConfigRebuild rebuild = [&]() -> asio::awaitable<Result<ConfigPtr>> {
    ++calls;
    co_return recordNumber(1);
  };
  // Stopping before the refresher starts must mean no rebuild happens at all.
  stop_.stop();
  runner_.run(runSecretRefresher(stop_, 10ms, rebuild, current, metrics_, log_.log));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(current.load()->APIKey, "key-0");
}

TEST_F(RefresherTest, ARebuildLongerThanTheIntervalKeepsTheRhythmGoing) {
  CurrentConfig current{recordNumber(0)};
  int rebuilds = 0;
  ConfigRebuild rebuild = [&]() -> asio::awaitable<Result<ConfigPtr>> {
    ++rebuilds;
    if (rebuilds == 1) {
      // The first rebuild outlasts five intervals; the test passes only if calls 2 and 3 still
      // follow afterwards.
      asio::steady_timer t(co_await asio::this_coro::executor, 250ms);  // five ticks
      co_await t.async_wait(asio::use_awaitable);
    }
    if (rebuilds == 3) stop_.stop();
    co_return recordNumber(rebuilds);
  };
  runner_.run(runSecretRefresher(stop_, 50ms, rebuild, current, metrics_, log_.log));
  EXPECT_EQ(rebuilds, 3);
  EXPECT_EQ(current.load()->APIKey, "key-3");
}

// Ticks fall at multiples of the interval after the first; the ticks a
// rebuild outlasted collapse into one, due at once.
TEST(RefreshTick, MissedTicksCollapseIntoOneDueAtOnce) {
  using steady = std::chrono::steady_clock;
  const steady::time_point due{steady::duration(1'000'000'000)};  // any tick
  struct Case {
    const char* what;
    steady::duration endedAfter;  // the rebuild's end, after `due`
    steady::duration next;        // the tick after `due`
  };
  for (const Case& c : std::initializer_list<Case>{
           {"on time", 10ms, 50ms},
           {"ends on the next tick", 50ms, 50ms},
           {"ends just after the next tick", 51ms, 50ms},
           {"outlasts five ticks", 250ms, 250ms},
           {"ends between ticks, five missed", 260ms, 250ms},
           {"ends just before the next tick", 49ms, 50ms},
       }) {
    SCOPED_TRACE(c.what);
    // The next tick is the interval after due if the rebuild ended sooner, otherwise the last
    // multiple of the interval already reached. For example, 260 ms gives floor(260/50) = 5 ticks,
    // so 250 ms, which has passed and is due at once.
    EXPECT_EQ(nextRefreshTick(due, due + c.endedAfter, 50ms) - due, c.next);
  }
}

// Readers take records at full speed while the refresher swaps in twenty new
// ones: every record a reader holds is whole, and stays valid while held.
TEST_F(RefresherTest, ReadersNeverSeeAHalfBuiltRecord) {
  CurrentConfig current{recordNumber(0)};
  std::atomic<int> built{0};
  std::atomic<bool> done{false};
  std::atomic<long> reads{0}, torn{0};
  ConfigRebuild rebuild = [&]() -> asio::awaitable<Result<ConfigPtr>> {
    // Each record is read a few times before the next one replaces it.
    asio::steady_timer t(co_await asio::this_coro::executor);
    // seen is fixed when the loop starts, so each record waits until readers have made ten more
    // reads.
    for (const long seen = reads; reads < seen + 10;) {
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    int n = ++built;
    if (n == 20) stop_.stop();
    co_return recordNumber(n);
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // Holding the shared pointer keeps this record alive even if a swap replaces it mid-check.
        ConfigPtr held = current.load();
        const std::string n = held->Relay.Headers.at("X-N");
        if (held->APIKey != "key-" + n || held->Relay.URL != "http://up/" + n) ++torn;
        ++reads;
      }
    });
  }
  runner_.run(runSecretRefresher(stop_, 5ms, rebuild, current, metrics_, log_.log));
  // Readers run until the refresher has returned, so they overlap every one of the twenty swaps.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(built.load(), 20);
  EXPECT_EQ(current.load()->APIKey, "key-20");
  EXPECT_EQ(torn.load(), 0);
  // Ten reads are awaited before each of the twenty rebuilds, so at least 200 reads must have
  // happened.
  EXPECT_GE(reads.load(), 20 * 10);
  EXPECT_EQ(refreshes("success"), 20);
}

}  // namespace
}  // namespace tessaline
