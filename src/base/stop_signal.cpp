/*
 * Lets coroutines sleep for a time and be woken early by stop(). Each sleepFor registers a
 * Sleeper, a one-slot channel, as a weak pointer in a list guarded by the mutex. stop sets the
 * flag, sends once into each live channel and then empties the list.
 */
#include "base/stop_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessaline {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct StopSignal::Sleeper {
  explicit Sleeper(const asio::any_io_executor& ex) : wake(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

StopSignal::StopSignal() = default;
StopSignal::~StopSignal() = default;

void StopSignal::stop() {
  stopped_.store(true);
  std::lock_guard lock(mu_);
  for (auto& weak : sleepers_) {
    if (auto s = weak.lock()) s->wake.try_send(boost::system::error_code{});
  }
  sleepers_.clear();
}

asio::awaitable<bool> StopSignal::sleepFor(std::chrono::steady_clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  auto sleeper = std::make_shared<Sleeper>(ex);
  {
    std::lock_guard lock(mu_);
    // This check runs under the mutex, which stop takes only after setting the flag. So either
    // stop finds this sleeper in the list or this check sees the flag.
    if (stopped_.load()) co_return false;
    std::erase_if(sleepers_, [](const auto& w) { return w.expired(); });
    sleepers_.push_back(sleeper);
  }
  asio::steady_timer timer(ex, d);
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  auto which = co_await (sleeper->wake.async_receive(tuple) || timer.async_wait(tuple));
  // Index 1 means the timer finished first. A stop that lands after the timer still makes the
  // sleep return false.
  co_return which.index() == 1 && !stopped_.load();
}

}  // namespace tessaline
