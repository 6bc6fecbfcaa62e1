#pragma once

// Internal to the server: whether the caller of the request in hand is still
// there (Exchange::clientGone and onClientGone).

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <functional>
#include <memory>

#include "server/connection_types.hpp"

namespace tessaline::net {

// Watches for the caller closing its side while the handler runs and the
// request has been read: end of stream (or an error) means it is gone. The
// watch costs a system call per request, so it runs only for handlers that
// ask whether the caller is still there, and only once they have taken a
// moment (kWatchDelay in caller_watch.cpp): most answer sooner, and a timer
// costs no system call while others are pending.
class CallerWatch {
 public:
  // `buffer` holds what was read and not yet parsed: a byte in it is a
  // pipelined request, so the caller is there. Every reference outlives
  // this object.
  CallerWatch(const ConnectionExecutor& executor, ConnectionSocket& socket,
              const std::weak_ptr<ConnectionBase>& self, const RequestState& state,
              const beast::flat_buffer& buffer);
  CallerWatch(const CallerWatch&) = delete;
  CallerWatch& operator=(const CallerWatch&) = delete;

  bool gone() const { return gone_; }
  // The caller left (or the server closed the connection): runs the callback.
  void markGone();

  // A handler asked about the caller: the watch starts once the request has
  // been read (`requestRead`, or at requestRead() later).
  void want(bool requestRead) {
    wanted_ = true;
    if (state_.inHandler && requestRead) schedule();
  }
  // Exchange::onClientGone: `callback` runs once the caller is gone, at once
  // when it is already.
  void onGone(std::function<void()> callback, bool requestRead);
  // The last of the request body has been read.
  void requestRead() {
    if (state_.inHandler && wanted_) schedule();
  }

  // A new request: nobody has asked yet.
  void reset() {
    gone_ = false;
    callback_ = nullptr;
    wanted_ = false;
  }
  // The handler has returned, or the connection ends.
  void stop();

 private:
  void schedule();
  void start();

  ConnectionSocket& socket_;
  const std::weak_ptr<ConnectionBase>& self_;
  const RequestState& state_;
  const beast::flat_buffer& buffer_;
  bool gone_ = false;
  std::function<void()> callback_;
  bool wanted_ = false;
  bool watching_ = false;
  bool scheduled_ = false;
  asio::steady_timer timer_;
  unsigned generation_ = 0;
  char byte_ = 0;
  asio::cancellation_signal cancel_;
};

}  // namespace tessaline::net
