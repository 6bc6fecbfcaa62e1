#pragma once

// Internal to the server: what the server and its connections share
// (connection.hpp makes a connection, and connection_types.hpp lists its
// pieces). Includes Asio; not for use outside src/server.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

#include "server/exchange.hpp"
#include "server/server_options.hpp"

namespace tessaline::net {

inline constexpr auto useTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// A connection's socket names its io_context's executor type: the socket's
// operations then never go through the type-erased executor.
using ConnectionExecutor = boost::asio::io_context::executor_type;
using ConnectionSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, ConnectionExecutor>;

// What connections need of their server.
struct ServerCore {
  virtual ~ServerCore() = default;
  ServerOptions options;
  Handler handler;
  std::atomic<bool> shuttingDown{false};

  void log(std::string_view message) const;
  void logFailure(std::string_view remoteAddr, std::string_view what) const;
  // Called by a connection when it ends.
  virtual void remove(const class ConnectionBase* c) = 0;
};

// fresh: accepted, no request byte yet; active: a request is being read or
// answered; idle: waiting for the next request on a kept-alive connection.
enum class Phase { fresh, active, idle };

class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  virtual Task<void> run(std::shared_ptr<ConnectionBase> self) = 0;
  // Closes the connection from any thread; with `onlyIfIdle`, only when it is
  // still waiting for a request once the close reaches its strand.
  virtual void closeFromServer(bool onlyIfIdle) = 0;

  std::atomic<Phase> phase{Phase::fresh};
  std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
  // Bound to run()'s coroutine: emitting it cancels whatever the connection,
  // or the handler it runs, is waiting for at that moment.
  boost::asio::cancellation_signal awaitedCancel;
};

}  // namespace tessaline::net

namespace tessaline::net {

// "ip:port", with the IPv6 address in brackets.
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);
// A system error's text as the project writes it: lower-case first letter.
std::string systemErrorText(const boost::system::error_code& ec);

}  // namespace tessaline::net
