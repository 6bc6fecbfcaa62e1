#include "client/plain/body_pump.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "client/body_pipe.hpp"
#include "client/client_errors.hpp"

namespace tessaline::net::detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// Where `n` more bytes, or the end of the body when `n` is 0, after `sent`
// bytes break the body's announced length.
std::optional<Error> lengthBreach(std::optional<std::uint64_t> length, std::uint64_t sent,
                                  std::size_t n) {
  if (!length) return std::nullopt;
  if (n == 0 && sent != *length) {
    return Error(fmt::format("request body: ended after {} of {} bytes", sent, *length));
  }
  if (sent + n > *length) {
    return Error(fmt::format("request body: longer than its length of {} bytes", *length));
  }
  return std::nullopt;
}

asio::awaitable<void> pumpBody(std::shared_ptr<PlainCall> x, std::optional<std::uint64_t> length) {
  std::unique_ptr<char[]> buf(new char[kChunkBytes]);
  std::uint64_t sent = 0;
  for (;;) {
    if (x->closed) break;
    std::size_t n = x->pipe->read(buf.get(), kChunkBytes);
    if (n == CURL_READFUNC_ABORT) {
      x->abandonUpload(wrap("request body", x->pipe->failure().value_or(errRequestBodyClosed)));
      co_return;
    }
    if (n == CURL_READFUNC_PAUSE) {
      if (!x->woken) {
        x->wakeTimer->expires_at(PlainCall::Clock::time_point::max());
        error_code ec;
        co_await x->wakeTimer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      x->woken = false;
      continue;
    }
    if (std::optional<Error> breach = lengthBreach(length, sent, n)) {
      x->abandonUpload(std::move(*breach));
      co_return;
    }
    error_code ec;
    if (n == 0) {
      if (!length) {
        co_await asio::async_write(x->socket, http::make_chunk_last(),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      x->uploading = false;
      // A failed write is left to the response side: the upstream may have
      // answered before it stopped reading.
      x->bodySent = !ec;
      co_return;
    }
    if (length) {
      co_await asio::async_write(x->socket, asio::buffer(buf.get(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(x->socket, http::make_chunk(asio::buffer(buf.get(), n)),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      // The upload is over; the response side reports what the upstream said.
      x->pipe->close(Error("Send failure: " + ec.message()));
      break;
    }
    sent += n;
  }
  x->uploading = false;
}

}  // namespace

void startBodyPump(const std::shared_ptr<PlainCall>& x, const RequestBodyStream& body,
                   std::optional<std::uint64_t> length, const asio::any_io_executor& ex) {
  x->pipe = body.pipe();
  x->wakeTimer.emplace(ex);
  std::weak_ptr<PlainCall> weak = x;
  // The producer may write from any thread; the pump is woken on its own.
  x->pipe->attach([weak, ex] {
    asio::post(ex, [weak] {
      if (auto self = weak.lock()) {
        self->woken = true;
        self->wakeTimer->cancel();
      }
    });
  });
  x->uploading = true;
  asio::co_spawn(ex, pumpBody(x, length), asio::detached);
}

}  // namespace tessaline::net::detail
