#pragma once

// Internal to the server: the time-outs of one inbound connection.

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <chrono>
#include <memory>

#include "server/http_connection.hpp"

namespace tessaline::net {

using Clock = std::chrono::steady_clock;

// `from` plus `d`, saturating; never (time_point::max()) for a `d` of zero or
// less, which configures no time-out.
Clock::time_point deadlineAfter(Clock::time_point from, std::chrono::seconds d);

// The two directions a connection waits in, each with its own deadline.
enum class Lane { reading, writing };

// One timer per lane instead of one per operation, so that a request body
// can be read while the answer is being written (a relayed upload and
// download) without either moving the other's deadline. The deadline of the
// current step only moves a timer when it comes earlier than the timer's
// expiry; a timer that fires before its deadline (which was pushed later
// since) is set again. An operation running when its deadline passes is ended
// by closing the socket and fails with beast::error::timeout, as does every
// operation after it.
//
// Each timed operation goes between start() and end():
//   deadlines.set(Lane::reading, t);   // when the step's deadline changes
//   deadlines.start(Lane::reading);
//   auto [ec, n] = co_await socket.async_read_some(..., useTuple);
//   deadlines.end(Lane::reading, ec);
class ConnectionDeadlines {
 public:
  // `socket` is closed when a deadline passes; `self` is the connection's
  // own weak pointer, which a timer firing after the connection has ended
  // finds expired. Both outlive this object.
  ConnectionDeadlines(const ConnectionExecutor& executor, ConnectionSocket& socket,
                      const std::weak_ptr<ConnectionBase>& self);
  ConnectionDeadlines(const ConnectionDeadlines&) = delete;
  ConnectionDeadlines& operator=(const ConnectionDeadlines&) = delete;

  // The deadline of the lane's next operations.
  void set(Lane lane, Clock::time_point t) { state(lane).deadline = t; }

  void start(Lane lane) {
    LaneState& s = state(lane);
    s.pending = true;
    if (s.deadline >= s.armedAt) return;  // the timer fires first and looks again
    if (s.deadline <= Clock::now()) {
      expire();
      return;
    }
    arm(s, s.deadline);
  }

  // Turns the operation's result into beast::error::timeout once a deadline
  // has passed.
  void end(Lane lane, boost::system::error_code& ec) {
    state(lane).pending = false;
    if (timedOut_) ec = boost::beast::error::timeout;
  }

  // Whether a deadline has passed (and the socket was closed for it).
  bool timedOut() const { return timedOut_; }

  // Stops both timers, for good: the connection is ending.
  void disarm();

 private:
  using Timer =
      boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, ConnectionExecutor>;
  struct LaneState {
    explicit LaneState(const ConnectionExecutor& executor) : timer(executor) {}
    Timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point armedAt = Clock::time_point::max();  // max: not waiting
    unsigned generation = 0;
    bool pending = false;  // an operation of the lane is under way
  };

  LaneState& state(Lane lane) { return lane == Lane::reading ? reading_ : writing_; }
  void arm(LaneState& lane, Clock::time_point t);
  void expire();

  ConnectionSocket& socket_;
  const std::weak_ptr<ConnectionBase>& self_;
  LaneState reading_;
  LaneState writing_;
  bool timedOut_ = false;
};

}  // namespace tessaline::net
