#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/exchange.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tessaline::net {

class EventLoop;

struct ServerOptions {
  // "host:port": an empty host listens on every interface; an IPv6 host must
  // be written in brackets ("[::1]:8080").
  std::string address;
  // 0 (or less) disables a time-out. Read-header runs from the first byte of a
  // request (from the accept for the first one); read covers the whole
  // request; write runs from the end of the header read to the end of the
  // response; idle is the wait for the next request on a kept-alive
  // connection (0 means the read time-out).
  std::chrono::seconds readHeaderTimeout{0};
  std::chrono::seconds readTimeout{0};
  std::chrono::seconds writeTimeout{0};
  std::chrono::seconds idleTimeout{0};
  // Largest request header block; a larger one is answered 431 and the
  // connection closed. 0 means 1 MiB.
  std::size_t maxHeaderBytes = 0;
  // When set, the server speaks TLS: called once per accepted connection, it
  // gives the context for that connection's handshake (a per-handshake
  // certificate callback set on the context picks the certificate).
  std::function<std::shared_ptr<boost::asio::ssl::context>()> tlsContext{};
  // The server's own error reports (failed handshakes, accept retries,
  // handler failures). Unset: standard error.
  std::function<void(std::string_view)> errorLog{};
  // An unexpected failure (an exception) that ended one connection, with the
  // peer's address and the failure's text; the server goes on serving.
  // Unset: errorLog.
  std::function<void(std::string_view remoteAddr, std::string_view what)> failureLog{};
};

// Returned by serve() after shutdown() ("http: Server closed").
const Error& errServerClosed();
// Returned by shutdown() when its deadline passed ("context deadline exceeded").
const Error& errDeadlineExceeded();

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
