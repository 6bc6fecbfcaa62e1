#pragma once

// Internal to the server: the request in hand on an inbound connection, its
// head and its body (Exchange's request side).

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "server/caller_watch.hpp"
#include "server/connection_deadlines.hpp"
#include "server/connection_types.hpp"
#include "server/request_target.hpp"
#include "server/response_writer.hpp"

namespace tessaline::net {

// Why a request head is not served: the status line's text ("400 Bad
// Request") and a detail for the body of the answer. An empty status closes
// the connection without an answer.
struct HeadRefusal {
  std::string_view status;
  std::string_view detail;
};

// Reads the request: its head, parsed from what the connection's buffer
// holds and read (timed) while it is not complete, then checked; and its
// body, straight into the handler's memory, bounded by the handler's limit,
// with "100 Continue" sent first when the caller waits for it. Defined for
// ConnectionSocket and TlsStream (request_reader.cpp).
template <class Stream>
class RequestReader {
 public:
  // `buffer` holds what was read from `stream` and not yet parsed; `writer`
  // answers "Expect: 100-continue". Every reference outlives this object.
  RequestReader(Stream& stream, beast::flat_buffer& buffer, const ServerCore& server,
                ConnectionDeadlines& deadlines, CallerWatch& watch, RequestState& state,
                ResponseWriter<Stream>& writer);
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // --- the head
  // Starts a request whose first byte came at `t0`: a new parser takes what
  // the buffer holds, and the head's deadline is set. A failure to parse it
  // is returned.
  boost::system::error_code startHead(Clock::time_point t0);
  bool headDone() const { return parser_->is_header_done(); }
  // Reads the rest of the head: an operation to await between
  // ConnectionDeadlines::start and end of the reading lane.
  auto readHead() { return http::async_read_header(stream_, buffer_, *parser_, useTuple); }
  // Takes the head read, with the error that reading it ended in: nullopt
  // when the request is served, else how it is refused.
  std::optional<HeadRefusal> acceptHead(const boost::system::error_code& ec);
  // The request accepted at `t0` goes to the handler.
  void begin(Clock::time_point t0);
  // Nothing of the request is kept while the connection waits for the next.
  void endRequest() { parser_.reset(); }

  // --- Exchange's request side
  const Request& request() const { return parser_->get(); }
  std::string_view path() const { return target_.path; }
  std::string_view rawPath() const { return target_.rawPath; }
  std::string_view rawQuery() const { return target_.rawQuery; }
  std::size_t headBytes() const {
    // The request line: method, target, version and the blanks and line end.
    return request().method_string().size() + request().target().size() + 12 +
           parser_->fieldBytes();
  }
  std::optional<std::uint64_t> contentLength() const {
    if (parser_->chunked()) return std::nullopt;
    auto cl = parser_->content_length();
    if (!cl) return std::nullopt;
    return *cl;
  }
  bool chunked() const { return parser_->chunked(); }
  bool hasBody() const {
    if (parser_->chunked()) return true;
    auto cl = parser_->content_length();
    return cl && *cl > 0;
  }
  // Whether the caller asked for the connection to be kept.
  bool keepAlive() const { return parser_->keep_alive(); }
  Task<Result<std::size_t>> readBody(std::span<char> dest);
  Task<Status> readBodyAll(std::string& out);
  void setBodyLimit(std::uint64_t limit) { bodyLimit_ = limit; }

  // --- after the handler
  // Whether the whole request, body included, has been read.
  bool requestRead() const { return parser_ && parser_->is_done(); }
  // Reads and drops what is left of the body, so that the connection can be
  // kept; when that is not possible or too much, it closes after the
  // response instead.
  Task<void> dropRestOfBody();
  // The body turned out malformed, and the handler never read far enough to
  // know: the answer has to say so.
  bool malformedUnanswered() const { return bodyMalformed_ && !handlerSawBodyError_; }

 private:
  std::optional<HeadRefusal> checkFields() const;
  bool restDroppable() const;
  Result<std::size_t> bodyReadEnded(const boost::system::error_code& ec, std::size_t got);
  const Error& bodyFailed(const boost::system::error_code& ec);

  Stream& stream_;
  beast::flat_buffer& buffer_;
  const ServerCore& server_;
  ConnectionDeadlines& deadlines_;
  CallerWatch& watch_;
  RequestState& state_;
  ResponseWriter<Stream>& writer_;
  std::uint32_t headerLimit_;

  FieldArena<kRequestArena> arena_;  // before parser_, which draws on it
  std::optional<RequestParser> parser_;
  RequestTarget target_;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  std::uint64_t bodyLimit_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t bodyRead_ = 0;
  std::optional<Error> bodyError_;
  bool bodyMalformed_ = false;        // the body's framing was broken, not merely cut short
  bool handlerSawBodyError_ = false;  // a body read of the handler failed
};

extern template class RequestReader<ConnectionSocket>;
extern template class RequestReader<TlsStream>;

}  // namespace tessaline::net
