#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "client/content_decoder.hpp"
#include "client/idle_pool.hpp"
#include "client/plain/response_parser.hpp"

namespace tessaline::net::detail {

class BodyPipe;

// Body bytes staged per read or write where a buffer of the call's own holds
// them (chunked and encoded bodies, uploads): every call under way holds one
// such buffer, so it stays modest.
inline constexpr std::size_t kChunkBytes = 32 * 1024;
// A body of announced length is read straight into the reader's buffer, up
// to this much at once: a typical large answer passes in one read and goes
// on in one write.
inline constexpr std::size_t kLengthReadBytes = 64 * 1024;
// What a response head may take; larger heads fail the call.
inline constexpr std::uint32_t kMaxResponseHeadBytes = 256 * 1024;
// What the read buffer may hold: a head, or a chunk line or trailer section
// of a body (whose bytes pass through it); an upstream that sends an endless
// one fails the call instead of growing the relay.
inline constexpr std::size_t kMaxBufferedBytes = kMaxResponseHeadBytes + kLengthReadBytes;

// One HTTP/1.1 request and its response on one connection: what the sending,
// the upload of a streamed body and the reading of the response share, and
// how the call ends. Shared by the coroutines that work on it; it lives on
// the executor it was made with.
struct PlainCall : std::enable_shared_from_this<PlainCall> {
  using Clock = std::chrono::steady_clock;
  using error_code = boost::system::error_code;

  explicit PlainCall(const boost::asio::any_io_executor& ex);
  ~PlainCall() { settle(); }

  IdlePool::Socket socket;
  boost::beast::flat_buffer buffer;
  std::optional<ResponseParser> parser;
  std::string encoded;  // body bytes on their way to the decoder
  boost::asio::steady_timer deadlineTimer;
  // Wakes the streamed body's pump; made when a body is streamed.
  std::optional<boost::asio::steady_timer> wakeTimer;
  Clock::time_point started;
  bool timedOut = false;
  bool closed = false;
  // Whether the last read filled its buffer, so that more is likely
  // waiting, and how many reads in a row took it without a round through
  // the event loop (see plain_body.cpp).
  bool readFilled = false;
  int readsAtOnce = 0;
  // Whether response bytes were taken from the socket since the last wait
  // for more (see acknowledgeBeforeWaiting).
  bool drained = false;

  std::shared_ptr<IdlePool> pool;
  std::string poolKey;
  bool claimed = false;

  // The streamed request body, pumped by its own coroutine (body_pump.hpp).
  std::shared_ptr<BodyPipe> pipe;
  bool woken = false;
  bool uploading = false;
  bool bodySent = false;
  std::optional<Error> uploadFailure;

  bool keepAlive = false;
  bool finished = false;
  std::optional<Error> failure;
  std::optional<ContentDecoder> decoder;

  // Counts the call as under way to `key` in the pool, until it settles.
  void claim(std::shared_ptr<IdlePool> to, const std::string& key) {
    pool = std::move(to);
    poolKey = key;
    pool->claim(poolKey, socket.get_executor());
    claimed = true;
  }

  void settle() {
    if (!claimed) return;
    claimed = false;
    pool->settle(poolKey, socket.get_executor());
  }

  // Before waiting for more of a response whose earlier bytes were taken:
  // the kernel tells the sender that taking them opened the receive window
  // only once the window has at least doubled, and a sender held by the
  // window then waits for the delayed acknowledgement, some 40 ms. Asking
  // for a quick acknowledgement sends it now; with nothing to acknowledge
  // it does nothing.
  void acknowledgeBeforeWaiting() {
    if (!std::exchange(drained, false)) return;
    const int on = 1;
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }

  // Closes the connection once `at` has passed: the request's whole time.
  void armDeadline(Clock::time_point at);
  void close();
  // The upload failed: the connection is closed, and the call reports `why`.
  void abandonUpload(Error why);

  Error timeoutError() const;
  // The error a call failing with `ec` reports: the upload's own failure
  // first, since it is what closed the connection.
  Error ioError(const error_code& ec, std::string_view what) const;

  // Ends the call; a connection that finished cleanly goes back to the pool.
  void end(std::optional<Error> why);
};

}  // namespace tessaline::net::detail
