#include "token/token_store.hpp"

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/output_sink.hpp"
#include "base/stop_signal.hpp"
#include "token/token_refresher.hpp"

namespace tessaline {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TokenPtr makeToken(std::string value, std::chrono::milliseconds lifetime,
                   const std::function<SystemTime()>& clock = {}) {
  auto t = std::make_shared<Token>();
  t->AccessToken = std::move(value);
  t->IssuedAt = clock ? clock() : std::chrono::system_clock::now();
  t->ExpiresAt = t->IssuedAt + lifetime;
  return t;
}

// A renewer that counts its calls, takes `delay`, and succeeds with a fresh
// token or fails, as told.
struct FakeRenewer {
  std::atomic<int> calls{0};
  std::atomic<bool> succeed{true};
  std::atomic<int> failFirst{0};  // calls up to this number fail
  std::chrono::milliseconds delay{50};
  std::chrono::milliseconds lifetime{60'000};
  // While set, a renewal does not finish (checked every few milliseconds
  // after `delay`), so that a test decides when it does.
  std::atomic<bool> hold{false};
  // Issue times come from here when set, else from the system clock.
  std::function<SystemTime()> clock;

  TokenStore::Renewer renewer() {
    return [this](ConfigPtr) -> asio::awaitable<Result<TokenPtr>> {
      int n = ++calls;
      asio::steady_timer t(co_await asio::this_coro::executor, delay);
      co_await t.async_wait(asio::use_awaitable);
      while (hold) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      if (!succeed || n <= failFirst) {
        co_return fail("token endpoint returned 503 Service Unavailable");
      }
      co_return makeToken("token-" + std::to_string(n), lifetime, clock);
    };
  }
};

// Polls `done` until it holds, for at most `limit`; a wait that never ends
// fails the test instead of hanging it.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A wall clock that stands still until the test moves it; readable from any
// thread.
class ManualClock {
 public:
  std::function<SystemTime()> reader() {
    return [this] { return SystemTime(SystemTime::duration(ticks_.load())); };
  }
  void set(SystemTime t) { ticks_ = t.time_since_epoch().count(); }
  void advance(SystemTime::duration d) { ticks_ += d.count(); }

 private:
  std::atomic<SystemTime::rep> ticks_{std::chrono::system_clock::now().time_since_epoch().count()};
};

class TokenStoreTest : public ::testing::Test {
 protected:
  TokenStoreTest()
      : work_(asio::make_work_guard(io_)),
        sink_(std::make_shared<MemorySink>()),
        log_(LoggerOptions{LogLevel::Debug, LogFormat::Text, nullptr, {}}, sink_) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto c = std::make_shared<Config>();
    c->TokenWaitTimeout = 1;
    config_ = c;
  }
  ~TokenStoreTest() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Runs `n` callers at once and returns their outcomes.
  std::vector<Result<TokenPtr>> callers(TokenStore& store, int n, bool withTimeout) {
    std::vector<std::future<Result<TokenPtr>>> futures;
    for (int i = 0; i < n; ++i) {
      futures.push_back(asio::co_spawn(
          io_, withTimeout ? store.getValidTokenWithTimeout(config_) : store.getValidToken(config_),
          asio::use_future));
    }
    std::vector<Result<TokenPtr>> out;
    for (auto& f : futures) out.push_back(f.get());
    return out;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<MemorySink> sink_;
  Logger log_;
  ConfigPtr config_;
};

TEST_F(TokenStoreTest, ConcurrentCallersShareOneRenewal) {
  FakeRenewer fake;
  TokenStore store(io_.get_executor(), fake.renewer(), log_);
  auto outcomes = callers(store, 1000, true);
  EXPECT_EQ(fake.calls, 1);
  for (auto& o : outcomes) {
    ASSERT_TRUE(o.has_value()) << o.error().message();
    EXPECT_EQ((*o)->AccessToken, "token-1");
  }
  EXPECT_NE(sink_->contents().find("Access token renewed by another request; reusing it"),
            std::string::npos);
  // The held token now serves callers on the common path.
  EXPECT_EQ((*callers(store, 1, true)[0])->AccessToken, "token-1");
  EXPECT_EQ(fake.calls, 1);
  EXPECT_EQ(store.status().state, "valid");
}

TEST_F(TokenStoreTest, FailureIsSharedWithItsWaitersOnly) {
  FakeRenewer fake;
  fake.succeed = false;
  TokenStore store(io_.get_executor(), fake.renewer(), log_);
  auto outcomes = callers(store, 4, false);
  EXPECT_EQ(fake.calls, 1);
  for (auto& o : outcomes) {
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().message(), "token endpoint returned 503 Service Unavailable");
  }
  EXPECT_EQ(store.status().state, "none");
  // A caller that comes after the recorded failure renews again.
  fake.succeed = true;
  EXPECT_TRUE(callers(store, 1, false)[0].has_value());
  EXPECT_EQ(fake.calls, 2);
  // A later failure keeps the old token but shows in the status.
  fake.succeed = false;
  store.recordRenewal(fail("boom"));
  EXPECT_EQ(store.status().state, "renewal_failed");
  EXPECT_EQ(store.currentToken()->AccessToken, "token-2");
}

TEST_F(TokenStoreTest, SlowRenewalTimesWaitersOutWithoutCancellingIt) {
  FakeRenewer fake;
  fake.hold = true;  // the renewal outlasts every waiter
  TokenStore store(io_.get_executor(), fake.renewer(), log_);
  auto start = std::chrono::steady_clock::now();
  auto outcomes = callers(store, 3, true);  // token_wait_timeout is 1 second
  auto waited = std::chrono::steady_clock::now() - start;
  for (auto& o : outcomes) {
    ASSERT_FALSE(o.has_value());
    EXPECT_TRUE(is(o.error(), errTokenWaitTimedOut));
  }
  EXPECT_GE(waited, 1000ms);
  EXPECT_EQ(store.currentToken(), nullptr);
  // Released, the flight finishes on its own and its token serves later callers.
  fake.hold = false;
  ASSERT_TRUE(eventually([&] { return store.currentToken() != nullptr; }));
  auto later = callers(store, 1, true);
  ASSERT_TRUE(later[0].has_value());
  EXPECT_EQ((*later[0])->AccessToken, "token-1");
  EXPECT_EQ(fake.calls, 1);
}

TEST_F(TokenStoreTest, CancelledWaiterEndsWithItsOwnErrorAndTheFlightGoesOn) {
  for (const bool withTimeout : {true, false}) {
    SCOPED_TRACE(withTimeout ? "with time-out" : "without time-out");
    FakeRenewer fake;
    fake.hold = true;  // the flight outlasts the cancelled waiter
    auto strand = asio::make_strand(io_);
    TokenStore store(strand, fake.renewer(), log_);
    // A time-out that the held flight never reaches.
    auto patient = std::make_shared<Config>(*config_);
    patient->TokenWaitTimeout = 3600;
    auto wait = [&] {
      return withTimeout ? store.getValidTokenWithTimeout(patient) : store.getValidToken(patient);
    };
    asio::cancellation_signal cancel;
    auto cancelled = asio::co_spawn(strand, wait(),
                                    asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    auto other = asio::co_spawn(strand, wait(), asio::use_future);
    // Once the renewal has started, the first waiter waits for it; the other
    // one is queued on the strand ahead of the cancellation.
    ASSERT_TRUE(eventually([&] { return fake.calls == 1; }));
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });

    ASSERT_EQ(cancelled.wait_for(30s), std::future_status::ready);
    Result<TokenPtr> mine = cancelled.get();
    ASSERT_FALSE(mine.has_value());
    EXPECT_TRUE(is(mine.error(), errTokenWaitCanceled));
    EXPECT_EQ(mine.error().message(), "context canceled");
    EXPECT_EQ(other.wait_for(0s), std::future_status::timeout);
    fake.hold = false;
    ASSERT_EQ(other.wait_for(30s), std::future_status::ready);
    Result<TokenPtr> theirs = other.get();
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ((*theirs)->AccessToken, "token-1");
    EXPECT_EQ(fake.calls, 1);
  }
}

TEST_F(TokenStoreTest, StatusAndExpiry) {
  FakeRenewer fake;
  TokenStore store(io_.get_executor(), fake.renewer(), log_);
  EXPECT_EQ(store.status().state, "none");
  EXPECT_FALSE(store.status().expiresInSeconds.has_value());
  EXPECT_EQ(store.expiresInSeconds(), 0);
  store.recordRenewal(makeToken("a-token", -500ms));
  EXPECT_EQ(store.status().state, "expired");
  EXPECT_EQ(store.status().expiresInSeconds, -1);
  EXPECT_LT(store.expiresInSeconds(), -0.4);
  EXPECT_EQ(store.validToken(), nullptr);
  store.recordRenewal(makeToken("b-token", 49'500ms));
  EXPECT_EQ(store.status().state, "valid");
  EXPECT_EQ(store.status().expiresInSeconds, 49);
  EXPECT_NEAR(store.expiresInSeconds(), 49.5, 0.1);
  ASSERT_NE(store.validToken(), nullptr);
  EXPECT_EQ(store.validToken()->AccessToken, "b-token");
  // A failed renewal leaves the held token, still valid, in use.
  store.recordRenewal(fail("boom"));
  EXPECT_EQ(store.validToken(), store.currentToken());
}

// Each thread keeps the token it read last: a renewal recorded elsewhere is
// what its next read gets, and another store's token is never mixed in.
TEST_F(TokenStoreTest, EveryThreadReadsTheLatestTokenOfItsOwnStore) {
  FakeRenewer fake;
  ManualClock clock;
  TokenStore first(io_.get_executor(), fake.renewer(), log_, clock.reader());
  TokenStore second(io_.get_executor(), fake.renewer(), log_);
  asio::thread_pool reader(1);
  auto readThere = [&reader](const TokenStore& store) {
    TokenPtr token =
        asio::post(reader, asio::use_future([&store] { return store.validToken(); })).get();
    return token ? token->AccessToken : std::string("none");
  };
  first.recordRenewal(makeToken("first-a", 60'000ms));
  second.recordRenewal(makeToken("second-a", 60'000ms));
  EXPECT_EQ(readThere(first), "first-a");
  EXPECT_EQ(readThere(second), "second-a");
  EXPECT_EQ(readThere(first), "first-a");
  first.recordRenewal(makeToken("first-b", 60'000ms));
  EXPECT_EQ(readThere(first), "first-b");
  EXPECT_EQ(readThere(second), "second-a");
  // A token read while valid is not handed out once it has expired.
  first.recordRenewal(makeToken("first-c", 50ms, clock.reader()));
  EXPECT_EQ(readThere(first), "first-c");
  clock.advance(51ms);
  EXPECT_EQ(readThere(first), "none");
  reader.join();
}

TEST_F(TokenStoreTest, RenewUnlessRenewedSkipsAReplacedToken) {
  FakeRenewer fake;
  TokenStore store(io_.get_executor(), fake.renewer(), log_);
  TokenPtr seen = makeToken("old-token", 1000ms);
  store.recordRenewal(seen);
  store.recordRenewal(makeToken("new-token", 1000ms));
  auto r = asio::co_spawn(io_, store.renewUnlessRenewed(config_, seen), asio::use_future).get();
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(fake.calls, 0);
  r = asio::co_spawn(io_, store.renewUnlessRenewed(config_, store.currentToken()), asio::use_future)
          .get();
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(fake.calls, 1);
}

TEST(RefreshDue, FractionOfTheBufferedLifetimeWithAOneSecondFloor) {
  auto now = std::chrono::system_clock::now();
  EXPECT_EQ(refreshDue(nullptr, 0.8, now), now);
  auto t = std::make_shared<Token>();
  t->IssuedAt = now;
  t->ExpiresAt = now + 90s;
  EXPECT_EQ(refreshDue(t, 0.8, now), now + 72s);
  t->ExpiresAt = now + 100s;
  EXPECT_EQ(refreshDue(t, 0.5, now), now + 50s);
  t->ExpiresAt = now - 5s;
  EXPECT_EQ(refreshDue(t, 0.8, now), now + 1s);
}

TEST_F(TokenStoreTest, RefresherRenewsAtTheDueFractionAndStops) {
  // The refresher reads the time from a clock the test moves: it sleeps
  // while the clock stands short of the due point and renews once it reaches it.
  ManualClock manual;
  const SystemTime start = manual.reader()();
  auto clock = manual.reader();
  auto setClock = [&manual](SystemTime t) { manual.set(t); };
  FakeRenewer fake;
  fake.delay = 0ms;
  fake.lifetime = 100s;
  fake.clock = clock;
  TokenStore store(io_.get_executor(), fake.renewer(), log_, clock);
  auto c = std::make_shared<Config>();
  c->Token.RefreshAt = 0.6;  // due 60 s after issue
  ConfigPtr config = c;
  ASSERT_TRUE(callers(store, 1, false)[0].has_value());
  TokenPtr first = store.currentToken();
  setClock(start + 59'950ms);  // 50 ms short of the due point: short sleeps, no renewal
  StopSignal stop;
  auto done = asio::co_spawn(io_,
                             runTokenRefresher(
                                 store, [config] { return config; }, stop, log_, clock),
                             asio::use_future);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(store.currentToken(), first);
  EXPECT_EQ(fake.calls, 1);
  setClock(start + 60s);
  ASSERT_TRUE(eventually([&] { return store.currentToken() != first; }));
  EXPECT_EQ(store.currentToken()->IssuedAt - first->IssuedAt, 60s);
  // The fresh token is due a minute later, so no further renewal follows.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fake.calls, 2);
  stop.stop();
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_NE(sink_->contents().find("Renewing the access token in the background"),
            std::string::npos);
}

TEST_F(TokenStoreTest, RefresherBacksOffAfterFailuresAndLogsTheRecovery) {
  FakeRenewer fake;
  fake.delay = 0ms;
  fake.failFirst = 2;
  TokenStore store(io_.get_executor(), fake.renewer(), log_);
  store.recordRenewal(makeToken("held-token", 60'000ms));
  auto c = std::make_shared<Config>();
  c->Login = LoginConfig{};
  c->Login->RetryInterval = 1;
  c->Login->RetryMaxInterval = 1;
  ConfigPtr config = c;
  // Until the renewals succeed the clock stands an hour ahead, so the held
  // token is due at once; afterwards the fresh token is not due for long.
  auto clock = [&fake] { return std::chrono::system_clock::now() + (fake.calls < 3 ? 1h : 0h); };
  StopSignal stop;
  const auto start = std::chrono::steady_clock::now();
  auto done = asio::co_spawn(io_,
                             runTokenRefresher(
                                 store, [config] { return config; }, stop, log_, clock),
                             asio::use_future);
  const bool renewed =
      eventually([&] { return store.currentToken()->AccessToken != "held-token"; });
  const auto took = std::chrono::steady_clock::now() - start;
  stop.stop();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(renewed);

  EXPECT_EQ(store.currentToken()->AccessToken, "token-3");
  EXPECT_EQ(fake.calls, 3);
  // Two back-offs of at least half a second each (their upper bound is
  // retryDelay's to check, not this loaded machine's timing).
  EXPECT_GE(took, 1000ms);
  const std::string logged = sink_->contents();
  for (const char* expected :
       {"Background token renewal failed; retrying", "consecutive_failures=1",
        "consecutive_failures=2", "token_expires_at=", "Background token renewal recovered",
        "failed_attempts=2"}) {
    EXPECT_NE(logged.find(expected), std::string::npos) << expected << "\n" << logged;
  }
  EXPECT_EQ(logged.find("consecutive_failures=3"), std::string::npos);
}

}  // namespace
}  // namespace tessaline
