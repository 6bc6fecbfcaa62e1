#include "server/caller_watch.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>

#include <chrono>
#include <utility>

namespace tessaline::net {

namespace {

// How long a handler runs before the caller is watched for leaving.
constexpr auto kWatchDelay = std::chrono::milliseconds(50);

}  // namespace

CallerWatch::CallerWatch(const ConnectionExecutor& executor, ConnectionSocket& socket,
                         const std::weak_ptr<ConnectionBase>& self, const RequestState& state,
                         const beast::flat_buffer& buffer)
    : socket_(socket), self_(self), state_(state), buffer_(buffer), timer_(executor) {}

void CallerWatch::markGone() {
  if (gone_) return;
  gone_ = true;
  if (callback_) {
    std::function<void()> callback = std::move(callback_);
    callback_ = nullptr;
    callback();
  }
}

void CallerWatch::onGone(std::function<void()> callback, bool requestRead) {
  if (gone_ && callback) {
    callback();
    return;
  }
  callback_ = std::move(callback);
  if (callback_) want(requestRead);
}

void CallerWatch::schedule() {
  if (watching_ || scheduled_ || gone_ || buffer_.size() > 0) return;
  std::shared_ptr<ConnectionBase> self = self_.lock();
  if (!self) return;
  scheduled_ = true;
  const unsigned generation = ++generation_;
  timer_.expires_after(kWatchDelay);
  timer_.async_wait([this, self, generation](boost::system::error_code ec) {
    if (generation != generation_ || !scheduled_) return;
    scheduled_ = false;
    if (!ec && state_.inHandler) start();
  });
}

void CallerWatch::start() {
  if (watching_ || gone_ || buffer_.size() > 0) return;
  std::shared_ptr<ConnectionBase> self = self_.lock();
  if (!self) return;
  watching_ = true;
  const unsigned generation = ++generation_;
  // A one-byte peek rather than a readiness wait: the wait would re-arm the
  // socket's reactor registration (a system call) every time.
  socket_.async_receive(
      asio::buffer(&byte_, 1), asio::ip::tcp::socket::message_peek,
      asio::bind_cancellation_slot(
          cancel_.slot(), [this, self, generation](boost::system::error_code ec, std::size_t n) {
            if (generation != generation_ || !watching_) return;
            watching_ = false;
            if (ec == asio::error::operation_aborted) return;
            // A byte to read is a pipelined request: the caller is there.
            if (ec || n == 0) markGone();
          }));
}

void CallerWatch::stop() {
  callback_ = nullptr;
  if (!watching_ && !scheduled_) return;
  ++generation_;
  if (scheduled_) {
    scheduled_ = false;
    timer_.cancel();
  }
  if (watching_) {
    watching_ = false;
    cancel_.emit(asio::cancellation_type::terminal);
  }
}

}  // namespace tessaline::net
