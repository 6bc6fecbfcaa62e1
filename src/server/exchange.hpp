#pragma once

// One request and its response as a handler sees them. Only the light
// <boost/asio/awaitable.hpp> is included here; the HTTP machinery stays in
// the server's sources.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/header.hpp"

namespace tessaline::net {

template <typename T>
using Task = boost::asio::awaitable<T>;

// Returned by body reads once more than the limit set with setBodyLimit has
// been read; the connection is closed after the response.
extern const Error errBodyTooLarge;  // "http: request body too large"
// Returned by body reads when a chunk-size line or the trailer section grows
// past the server's bound; the request is malformed.
extern const Error errChunkLineTooLong;  // "http: chunk line too long"
// Returned by body writes for HEAD requests and for statuses without a body
// (1xx, 204, 304).
extern const Error errBodyNotAllowed;

// A request being served. Views returned by the accessors stay valid until the
// handler's coroutine ends. Every member is called on the connection's strand
// (the handler's own coroutine); none is thread-safe.
//
// Response model: status and headers may be changed until the head is sent.
// `respond` and small `write`s are buffered; the head goes out with the first
// flush, when the buffer passes its size, or when the handler returns. A
// response finished within the buffer carries Content-Length; a longer one
// without a Content-Length header set by the handler is sent chunked (HTTP/1.1)
// or delimited by closing the connection (HTTP/1.0).
class Exchange {
 public:
  virtual ~Exchange() = default;

  // --- request head
  virtual std::string_view method() const = 0;
  // The request-target exactly as received.
  virtual std::string_view target() const = 0;
  // The path of the target with percent escapes decoded, and as received.
  virtual std::string_view path() const = 0;
  virtual std::string_view rawPath() const = 0;
  // The query without its '?', as received; empty when there is none.
  virtual std::string_view rawQuery() const = 0;
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  virtual unsigned version() const = 0;
  // The first value of a header (name compared without letter case).
  virtual std::optional<std::string_view> header(std::string_view name) const = 0;
  virtual std::vector<std::string_view> headerValues(std::string_view name) const = 0;
  // Every header line in the order received.
  virtual std::vector<HeaderView> headers() const = 0;
  // The size of the head as it came: the request line and every header line.
  virtual std::size_t headBytes() const = 0;
  // The declared Content-Length; absent for chunked bodies and when none was sent.
  virtual std::optional<std::uint64_t> contentLength() const = 0;
  virtual bool chunked() const = 0;
  // True when the request carries a body (declared length above 0, or chunked).
  virtual bool hasBody() const = 0;
  // The peer as "ip:port" ("[ip]:port" for IPv6), and the address alone.
  virtual std::string_view remoteAddress() const = 0;
  virtual std::string_view remoteIp() const = 0;
  virtual bool secure() const = 0;

  // --- request body
  // Reads up to dest.size() bytes of the body; 0 means the body has ended.
  // The first read answers "Expect: 100-continue" when the request asked.
  virtual Task<Result<std::size_t>> readBody(std::span<char> dest) = 0;
  // Reads the rest of the body into `out` (appending).
  virtual Task<Status> readBodyAll(std::string& out) = 0;
  // Body reads fail with errBodyTooLarge once more than `limit` bytes would
  // have been read.
  virtual void setBodyLimit(std::uint64_t limit) = 0;

  // --- response
  virtual void setStatus(unsigned status) = 0;
  virtual unsigned status() const = 0;
  // Replaces every value of the header with one value.
  virtual void setHeader(std::string_view name, std::string_view value) = 0;
  // Adds a value after any already present.
  virtual void addHeader(std::string_view name, std::string_view value) = 0;
  virtual void eraseHeader(std::string_view name) = 0;
  virtual std::optional<std::string_view> responseHeader(std::string_view name) const = 0;
  // A whole small answer: status, Content-Type (when not empty) and body,
  // buffered and sent when the handler returns. Replaces earlier buffered body.
  virtual void respond(unsigned status, std::string_view contentType, std::string_view body) = 0;
  // Appends to the body, sending the head and the buffered bytes when the
  // buffer is full.
  virtual Task<Status> write(std::string_view data) = 0;
  // The same when it needs no sending (the bytes fit the buffer, or the
  // write fails at once); nullopt when write has to be awaited.
  virtual std::optional<Status> tryWrite(std::string_view data) = 0;
  // Sends the head (if not yet sent) and every buffered byte now.
  virtual Task<Status> flush() = 0;
  virtual bool headSent() const = 0;
  // Leaves the response unfinished: once the handler returns, the connection
  // is closed without completing the body (no last chunk, or fewer bytes than
  // the declared length), so that the caller can tell the answer was cut off.
  virtual void abortResponse() = 0;
  // Drops the status, the headers and the buffered body while the head has
  // not been sent, so that a different answer can take their place; false
  // (and nothing changes) once it has.
  virtual bool discardResponse() = 0;

  // --- the caller
  // True once the peer has closed its side while the handler runs (seen
  // after the request body was consumed), or the server closed the
  // connection at the end of a shutdown.
  virtual bool clientGone() const = 0;
  // Runs `callback` once, on the connection's strand, when clientGone()
  // becomes true; at once if it already is. One callback at a time; an
  // empty function removes it.
  virtual void onClientGone(std::function<void()> callback) = 0;
  // Cancels (terminally) the operation the handler is waiting for now, as a
  // departing caller's callback may. The handler's coroutine stays cancelled
  // until it resets its cancellation state
  // (boost::asio::this_coro::reset_cancellation_state): waits started before
  // that throw.
  virtual void cancelAwaited() = 0;
};

using Handler = std::function<Task<void>(Exchange&)>;

// Adapts a plain function that answers without waiting (such as a health
// answer built with Exchange::respond) into a Handler.
Handler syncHandler(std::function<void(Exchange&)> fn);

}  // namespace tessaline::net
