#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "server/exchange.hpp"
#include "server/server_options.hpp"

namespace tessaline::net {

class EventLoop;

// Returned by serve() after shutdown() ("http: Server closed").
extern const Error errServerClosed;
// Returned by shutdown() when its deadline passed ("context deadline exceeded").
extern const Error errDeadlineExceeded;

// An HTTP/1.1 server on an EventLoop: one coroutine per connection, on its own
// strand; requests of one connection are answered in order.
class Server {
 public:
  Server(EventLoop& loop, ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Resolves the address, binds and listens. Errors read like
  // "listen tcp 127.0.0.1:80: bind: address already in use".
  Status listen();
  // The bound address as "ip:port" (after listen()).
  std::string localAddress() const;
  std::uint16_t port() const;

  // Accepts connections until shutdown (then errServerClosed) or an accept
  // failure that is not transient. Listens first when listen() was not
  // called. `start` returns at once and reports the end through `done`
  // (called on a loop thread); `serve` blocks the calling thread, which must
  // not be a loop thread. The loop must be running.
  void start(std::function<void(Status)> done);
  Status serve();

  // Graceful stop, blocking (not from a loop thread): stops accepting, closes
  // idle connections, lets active requests finish. When `deadline` passes
  // first, closes every remaining connection and returns errDeadlineExceeded.
  Status shutdown(std::chrono::steady_clock::time_point deadline);

  // Connections currently open (accepted and not yet closed).
  std::size_t connectionCount() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tessaline::net
