#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tessaline {

// A one-way shutdown signal that background tasks watch while they sleep.
// Safe to use from any thread.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void stop();
  bool stopped() const { return stopped_.load(); }

  // Sleeps for `d`; returns false at once when the signal comes first.
  boost::asio::awaitable<bool> sleepFor(std::chrono::steady_clock::duration d);

 private:
  struct Sleeper;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::vector<std::weak_ptr<Sleeper>> sleepers_;
};

}  // namespace tessaline
