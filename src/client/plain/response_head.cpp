#include "client/plain/response_head.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/none.hpp>
#include <cstddef>

namespace tessaline::net::detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

void expectHead(PlainCall& x, bool toHead) {
  x.parser.emplace();
  x.parser->header_limit(kMaxResponseHeadBytes);
  x.parser->body_limit(boost::none);
  if (toHead) x.parser->skip(true);
}

bool headAtOnce(PlainCall& x, error_code& ec) {
  for (;;) {
    if (x.buffer.size() > 0) {
      x.buffer.consume(x.parser->put(x.buffer.data(), ec));
      if (ec ? ec != http::error::need_more : x.parser->is_header_done()) return true;
      ec = {};
    }
    const std::size_t room =
        std::min(std::max<std::size_t>(512, x.buffer.capacity() - x.buffer.size()),
                 std::min<std::size_t>(65536, x.buffer.max_size() - x.buffer.size()));
    if (room == 0) {
      ec = http::error::buffer_overflow;
      return true;
    }
    const std::size_t n = x.socket.receive(x.buffer.prepare(room), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      return false;
    }
    if (ec == asio::error::eof) {
      ec = {};
      if (x.parser->got_some()) {
        x.parser->put_eof(ec);
      } else {
        ec = http::error::end_of_stream;
      }
      return true;
    }
    if (ec) return true;
    x.buffer.commit(n);
  }
}

bool nothingBack(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::connection_reset;
}

Error headFailure(const PlainCall& x, const error_code& ec) {
  if (x.uploadFailure || x.timedOut || ec == asio::error::operation_aborted) {
    return x.ioError(ec, "Recv failure");
  }
  if (ec == http::error::end_of_stream) return Error("Empty reply from server");
  if (ec.category() == http::make_error_code(http::error::need_more).category()) {
    return Error("malformed HTTP response: " + ec.message());
  }
  return x.ioError(ec, "Recv failure");
}

ResponseHead takeHead(PlainCall& x, bool toHead) {
  ResponseHead head;
  head.status = x.parser->status;
  head.reason = std::move(x.parser->reason);
  head.httpVersion = x.parser->version == 10 ? "1.0" : "1.1";
  head.headers = std::move(x.parser->headers);
  x.parser->headers.clear();  // trailers, if any, are not kept
  // A connection goes back to the pool only after an answer whose end
  // its own framing marks. Bytes an upstream sends late after an answer
  // that has no body (to HEAD, 204, 304) would be read as the next
  // request's answer; an HTTP/1.0 peer's keep-alive is an afterthought.
  x.keepAlive = x.parser->keep_alive() && x.parser->version == 11 && !toHead &&
                head.status != 204 && head.status != 304;
  // Body bytes that came with the head: the body is on its way.
  x.readFilled = x.buffer.size() > 0;
  x.drained = true;
  return head;
}

}  // namespace tessaline::net::detail
