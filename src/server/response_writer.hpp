#pragma once

// Internal to the server: the answer to the request in hand on an inbound
// connection (Exchange's response side).

#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "server/caller_watch.hpp"
#include "server/connection_deadlines.hpp"
#include "server/connection_types.hpp"

namespace tessaline::net {

// Writes the response: headers until the head goes out, the head with as
// much of the body as is there in one gathered write where it can, the body
// raw (declared length on a plain connection) or through Beast's serializer
// (chunked, TLS), and the end of the body once the handler has returned.
// Defined for ConnectionSocket and TlsStream (response_writer.cpp).
template <class Stream>
class ResponseWriter {
  static constexpr bool kTls = !std::is_same_v<Stream, ConnectionSocket>;

 public:
  // Every reference outlives this object.
  ResponseWriter(Stream& stream, const ServerCore& server, ConnectionDeadlines& deadlines,
                 CallerWatch& watch, RequestState& state);
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // A new response, to a request of `version` (10, 11) asking for the
  // connection to be kept (`keepAlive`); `writeDeadline` bounds its writes.
  void begin(unsigned version, bool isHead, bool keepAlive, Clock::time_point writeDeadline);

  // --- Exchange's response side
  void setStatus(unsigned status) {
    if (!headSent_ && status >= 100 && status <= 999) status_ = status;
  }
  unsigned status() const { return status_; }
  void setHeader(std::string_view name, std::string_view value);
  void addHeader(std::string_view name, std::string_view value);
  void eraseHeader(std::string_view name) {
    if (!headSent_) res_.erase(beast::string_view(name.data(), name.size()));
  }
  std::optional<std::string_view> responseHeader(std::string_view name) const;
  void respond(unsigned status, std::string_view contentType, std::string_view body);
  Task<Status> write(std::string_view data);
  std::optional<Status> tryWrite(std::string_view data);
  Task<Status> flush();
  bool headSent() const { return headSent_; }
  void abort() { aborted_ = true; }
  bool discardResponse();

  // --- for the connection
  // The handler left its answer unfinished, or a write failed (which ends
  // the connection).
  bool aborted() const { return aborted_; }
  bool failed() const { return writeError_.has_value(); }
  // Sends the head, the buffered body and `more` after it; with `final` the
  // handler has ended and the buffer holds the whole body.
  Task<Status> sendHead(bool final, std::string_view more = {});
  // Ends a response whose head has gone out: the rest of the body, the last
  // chunk.
  Task<Status> finishStreamed();
  // Replaces an answer not yet sent with a plain 400: the request turned out
  // malformed, and the handler never read far enough to know.
  void answerMalformed();
  // "100 Continue", before the first read of a body that the caller holds
  // back until asked (Expect: 100-continue).
  Task<Status> sendContinue();
  // Answers a request that cannot be served, outside the response model:
  // `status` as "431 Request Header Fields Too Large", and `detail` after it
  // in the body. True when it went out (the connection then closes).
  Task<bool> writeRawError(std::string_view status, std::string_view detail);
  // Nothing of the response is kept while the connection waits for the next
  // request; a buffer a large answer grew is given back.
  void endRequest() {
    sr_.reset();
    res_.clear();
    res_.body() = {};
  }
  void shrinkIdle() {
    if (out_.capacity() > kShrinkAbove) std::string().swap(out_);
  }
  void releaseBuffer() { std::string().swap(out_); }

 private:
  ConnectionSocket& lowest() { return beast::get_lowest_layer(stream_); }
  bool completeHead(bool final, std::string_view& more);
  void frameBody(bool final, bool bodyOk, std::string_view& more);
  std::optional<std::uint64_t> declaredLength();
  void settleKeepAlive();
  void appendHead(std::string& w) const;
  Task<boost::system::error_code> writeRaw(std::string_view first, std::string_view second = {},
                                           std::string_view third = {});
  Task<Status> writeBodyBytes(std::string_view data);
  Task<Status> writeBuffered();
  Error writeFailed(const boost::system::error_code& ec);

  Stream& stream_;
  const ServerCore& server_;
  ConnectionDeadlines& deadlines_;
  CallerWatch& watch_;
  RequestState& state_;

  // The request answered.
  unsigned version_ = 11;
  bool isHead_ = false;
  bool keepAliveAsked_ = false;
  Clock::time_point writeDeadline_ = Clock::time_point::max();

  FieldArena<kResponseArena> arena_;  // before res_, which draws on it
  unsigned status_ = 200;
  Response res_;
  std::optional<ResponseSerializer> sr_;
  std::string out_;  // body bytes not yet sent
  std::string head_;
  bool headSent_ = false;
  bool rawBody_ = false;  // the body goes out without the serializer
  bool aborted_ = false;
  std::optional<std::uint64_t> declared_;
  std::uint64_t written_ = 0;
  std::optional<Error> writeError_;
};

extern template class ResponseWriter<ConnectionSocket>;
extern template class ResponseWriter<TlsStream>;

}  // namespace tessaline::net
