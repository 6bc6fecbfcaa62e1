/*
 * Manages the lifetime of a call on its connection. A deadline timer closes the socket, and
 * closing also stops both timers. Error wording puts an upload failure or a timeout ahead of the
 * socket's own error. A single end either parks the socket back in the pool or closes it, and end
 * acts only on its first call.
 */
#include "client/plain/plain_call.hpp"

#include <fmt/format.h>
#include <boost/asio/error.hpp>

#include "client/body_pipe.hpp"
#include "client/client_errors.hpp"
#include "client/plain/timeout_error.hpp"

namespace tessaline::net::detail {

PlainCall::PlainCall(const boost::asio::any_io_executor& ex)
    : socket(ex), buffer(kMaxBufferedBytes), deadlineTimer(ex), started(Clock::now()) {}

void PlainCall::armDeadline(Clock::time_point at) {
  deadlineTimer.expires_at(at);
  // The handler holds a weak pointer, so a pending deadline does not keep the call alive, and a
  // cancelled wait (ec set) does nothing.
  deadlineTimer.async_wait([weak = weak_from_this()](const error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      self->timedOut = true;
      self->close();
    }
  });
}

void PlainCall::close() {
  closed = true;
  error_code ec;
  socket.close(ec);
  if (wakeTimer) wakeTimer->cancel();
  deadlineTimer.cancel();
}

void PlainCall::abandonUpload(Error why) {
  uploading = false;
  uploadFailure = std::move(why);
  close();
}

Error PlainCall::timeoutError() const {
  return timeoutAfter("Operation", started);
}

Error PlainCall::ioError(const error_code& ec, std::string_view what) const {
  // An upload failure comes before a timeout, and a timeout before a plain cancellation, because
  // each of them closed the socket that then produced ec.
  if (uploadFailure) return *uploadFailure;
  if (timedOut) return timeoutError();
  if (ec == boost::asio::error::operation_aborted) return errClientCancelled;
  return Error(fmt::format("{}: {}", what, ec.message()));
}

void PlainCall::end(std::optional<Error> why) {
  if (finished) return;
  finished = true;
  if (why) failure = why;
  deadlineTimer.cancel();
  if (pipe) pipe->close(failure ? *failure : errRequestBodyClosed);
  settle();
  // Bytes after an answer that ended cleanly were sent unasked.
  if (!why && keepAlive && buffer.size() > 0) pool->distrust(poolKey);
  // Only a clean end with the request fully sent, no upload running, nothing unread and an open
  // socket hands the socket to the pool; closed then marks it as no longer this call's to close.
  if (!why && !closed && keepAlive && bodySent && !uploading && buffer.size() == 0 &&
      socket.is_open()) {
    closed = true;
    pool->put(poolKey, std::move(socket));
    return;
  }
  close();
}

}  // namespace tessaline::net::detail
