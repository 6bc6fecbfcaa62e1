/*
 * Computes saturating deadlines and runs one timer per lane. arm() waits on a lane's timer; when
 * it fires, it either sets it again because the deadline has moved later, or closes the socket
 * through expire() if an operation is still pending. A generation count per lane turns waits
 * superseded by a later arm() or by disarm() into no-ops.
 */
#include "server/connection_deadlines.hpp"

#include "base/saturating_time.hpp"

namespace tessaline::net {

Clock::time_point deadlineAfter(Clock::time_point from, std::chrono::seconds d) {
  if (d.count() <= 0) return Clock::time_point::max();
  return saturatingDeadline<Clock>(from, saturatingSeconds(d.count()));
}

ConnectionDeadlines::ConnectionDeadlines(const ConnectionExecutor& executor,
                                         ConnectionSocket& socket,
                                         const std::weak_ptr<ConnectionBase>& self)
    : socket_(socket), self_(self), reading_(executor), writing_(executor) {}

void ConnectionDeadlines::arm(LaneState& lane, Clock::time_point t) {
  lane.armedAt = t;
  // Any wait that completed before expires_at could cancel it finds its generation stale and
  // returns.
  const unsigned generation = ++lane.generation;
  lane.timer.expires_at(t);
  lane.timer.async_wait([this, &lane, weak = self_, generation](boost::system::error_code ec) {
    if (ec) return;
    std::shared_ptr<ConnectionBase> self = weak.lock();
    if (!self || generation != lane.generation) return;
    lane.armedAt = Clock::time_point::max();
    if (lane.deadline == Clock::time_point::max()) return;
    // Fired early: armed for 10 s, then set() pushed the deadline to 30 s, so the timer waits
    // again until 30 s.
    if (lane.deadline > Clock::now()) {
      arm(lane, lane.deadline);
    } else if (lane.pending) {
      expire();
    }
    // Otherwise the next operation finds the deadline passed.
  });
}

void ConnectionDeadlines::disarm() {
  for (LaneState* lane : {&reading_, &writing_}) {
    ++lane->generation;
    lane->armedAt = Clock::time_point::max();
    lane->timer.cancel();
  }
}

void ConnectionDeadlines::expire() {
  timedOut_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace tessaline::net
