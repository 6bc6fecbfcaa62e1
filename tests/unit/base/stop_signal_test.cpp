/*
 * Runs three coroutines on one io_context to check StopSignal::sleepFor. A 10 ms sleep completes
 * and yields true. A 60 s sleep is cut short by stop() at about 50 ms and yields false. A sleep
 * begun after stop() yields false without waiting.
 */
#include "base/stop_signal.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessaline {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(StopSignal, SleepEndsEarlyOnStopAndNormallyOtherwise) {
  asio::io_context io;
  StopSignal stop;
  std::optional<bool> shortSleep, longSleep, afterStop;
  auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { shortSleep = co_await stop.sleepFor(10ms); },
      asio::detached);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { longSleep = co_await stop.sleepFor(60s); },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        co_await t.async_wait(asio::use_awaitable);
        stop.stop();
        afterStop = co_await stop.sleepFor(60s);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(shortSleep, true);
  EXPECT_EQ(longSleep, false);
  EXPECT_EQ(afterStop, false);
  // io.run returns only once all three coroutines end, so finishing well under 5 s shows neither
  // 60 s sleep ran its course.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace tessaline
