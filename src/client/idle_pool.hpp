#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/per_thread_cache.hpp"

namespace tessaline::net::detail {

// Idle keep-alive connections of one transport, shared by every thread that
// sends over it. A connection is handed back only to the io_context it lives
// on, so each io_context keeps its own connections under a lock of its own;
// what is shared across them is counts, in atomics. Limits hold for the pool
// as a whole: at most `maxIdle` connections, at most `maxIdlePerHost` to one
// destination, none idle longer than `lifetime`.
//
// Connections beyond the limits are closed by a trim that runs once the event
// loop has taken in the events that arrived meanwhile, and that lets each
// exchange still under way to a destination keep one more (and as many more
// in total). Under steady load a connection that ends is wanted again by the
// next request a moment later, and closing it at once would only make that
// request dial anew. Nor does the trim close a connection parked less than
// `trimGrace` ago: the number of exchanges under way swings from one moment
// to the next, and a connection closed at the low point of a swing is dialed
// again at the high. Once traffic stops, the limits hold exactly within the
// grace. A trim closes the oldest connections of its own io_context first,
// and asks the other io_contexts to trim theirs when that is not enough.
class IdlePool {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using Clock = std::chrono::steady_clock;

  IdlePool(std::size_t maxIdle, std::size_t maxIdlePerHost, Clock::duration lifetime,
           Clock::duration trimGrace = std::chrono::milliseconds(20));
  ~IdlePool();
  IdlePool(const IdlePool&) = delete;
  IdlePool& operator=(const IdlePool&) = delete;

  // The most recently parked connection to `key` on the io_context of
  // `executor` that is still usable; nullopt when there is none. Usable means
  // the peer has neither closed it nor sent anything unasked, which costs a
  // peek (a system call) every time: bytes that arrive on an idle
  // connection would otherwise be read as the next request's answer.
  std::optional<Socket> take(const std::string& key, const boost::asio::any_io_executor& executor);
  // Parks a connection whose exchange ended cleanly (and was settled); closes
  // it instead while its destination is distrusted.
  void put(const std::string& key, Socket socket);
  // The destination sent bytes nobody asked for (after an answer, or to a
  // parked connection, which take() finds itself): for a while none of its
  // connections is parked or reused, so that every answer of a peer that
  // does this comes on a connection of its own. Called while an exchange to
  // `key` is claimed (a destination nothing uses is not remembered).
  void distrust(const std::string& key);

  // An exchange to `key` starts, and ends, on the io_context of `executor`:
  // see the class comment.
  void claim(const std::string& key, const boost::asio::any_io_executor& executor);
  void settle(const std::string& key, const boost::asio::any_io_executor& executor);

  std::size_t idleCount(const std::string& key) const;
  std::size_t idleCount() const;

 private:
  struct Shared;
  class Shard;

  Shard& shardOf(const boost::asio::any_io_executor& executor);

  // The shards a thread found last, by io_context: a worker's requests all run
  // on its own, and it sends through few pools.
  struct KnownShard {
    const void* context = nullptr;
    Shard* shard = nullptr;
  };
  PerThreadCache<KnownShard, 4> knownShards_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tessaline::net::detail
