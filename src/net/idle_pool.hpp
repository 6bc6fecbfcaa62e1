#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tessaline::net::detail {

// Idle keep-alive connections of one transport, shared by every thread that
// sends over it. A connection is handed back only to the io_context it lives
// on. Limits hold for the pool as a whole: at most `maxIdle` connections, at
// most `maxIdlePerHost` to one destination (a connection beyond that is
// closed rather than kept), none idle longer than `lifetime`.
class IdlePool : public std::enable_shared_from_this<IdlePool> {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using Clock = std::chrono::steady_clock;

  IdlePool(std::size_t maxIdle, std::size_t maxIdlePerHost, Clock::duration lifetime);

  // The most recently parked connection to `key` on the io_context of
  // `executor` that is still usable; nullopt when there is none.
  std::optional<Socket> take(const std::string& key, const boost::asio::any_io_executor& executor);
  // Parks a connection whose exchange ended cleanly.
  void put(const std::string& key, Socket socket);

  std::size_t idleCount(const std::string& key);
  std::size_t idleCount();

 private:
  struct Entry {
    std::string key;
    const void* context;
    Socket socket;
    Clock::time_point since;
  };
  using Entries = std::list<Entry>;

  void dropLocked(Entries::iterator it);
  void sweepLocked(Clock::time_point now);
  void armSweepLocked(const boost::asio::any_io_executor& executor);

  const std::size_t maxIdle_;
  const std::size_t maxIdlePerHost_;
  const Clock::duration lifetime_;
  std::mutex mu_;
  Entries entries_;  // oldest first
  std::unordered_map<std::string, std::size_t> perKey_;
  bool sweepArmed_ = false;
};

}  // namespace tessaline::net::detail
