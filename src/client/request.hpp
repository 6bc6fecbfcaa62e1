#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "http/header.hpp"

namespace tessaline::net {

namespace detail {
class BodyPipe;
}

// The sending side of a streamed request body. Copies share one stream; the
// request holds one copy and the producer another. Safe to use from any thread.
class RequestBodyStream {
 public:
  RequestBodyStream();

  // Queues a chunk. Completes once the chunk is queued, which waits while the
  // previous chunk has not yet been handed to the connection, so at most two
  // chunks are held. Fails with errRequestBodyClosed (or the request's
  // failure) once the request has ended.
  boost::asio::awaitable<Status> write(std::string chunk);
  // Ends the body after the queued chunks.
  void finish();
  // Abandons the body: the request fails with this error.
  void fail(Error why);

  // The engines' end of the stream.
  const std::shared_ptr<detail::BodyPipe>& pipe() const { return pipe_; }

 private:
  std::shared_ptr<detail::BodyPipe> pipe_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order. Content-Length and Transfer-Encoding are the client's
  // business and are ignored here; an empty value sends an empty header.
  HeaderList headers;
  // A body known in full; it is sent again after a 307 or 308 redirect
  // unless it was read ahead from a caller's stream (`bodyOnce`), which a
  // redirect does not replay, as with the stream itself.
  std::optional<std::string> body;
  bool bodyOnce = false;
  // Or a body pushed later by the caller (chunked unless bodyLength is given).
  std::optional<RequestBodyStream> bodyStream;
  std::optional<std::uint64_t> bodyLength;
  // The whole exchange (connect, send, receive the head and the body) must end
  // by then; no limit when unset.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  bool hasBody() const { return body.has_value() || bodyStream.has_value(); }
};

}  // namespace tessaline::net
