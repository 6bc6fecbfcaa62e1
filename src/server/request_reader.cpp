#include "server/request_reader.hpp"

#include <boost/beast/http/rfc7230.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <tuple>

#include "base/text.hpp"

namespace tessaline::net {

namespace {

// How much of an unread request body is read and dropped to keep the
// connection; a larger remainder closes it instead.
constexpr std::uint64_t kMaxPostHandlerRead = 256 << 10;
// Slack on top of the header limit, so that the limit counts the fields
// rather than the request line.
constexpr std::size_t kHeaderSlack = 4096;
constexpr std::size_t kBodyReadBytes = 64 << 10;
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// True when the Transfer-Encoding fields name one coding only: chunked.
bool chunkedOnly(const Request& request) {
  int codings = 0;
  auto range = request.equal_range(http::field::transfer_encoding);
  for (auto it = range.first; it != range.second; ++it) {
    for (const auto& coding : http::token_list(it->value())) {
      if (++codings > 1 || !equalFoldAscii(sv(coding), "chunked")) return false;
    }
  }
  return codings == 1;
}

Error readError(const boost::system::error_code& ec) {
  if (ec == http::error::partial_message || ec == http::error::end_of_stream ||
      ec == asio::error::eof) {
    return Error("unexpected EOF");
  }
  if (ec == beast::error::timeout) return Error("i/o timeout");
  return Error(systemErrorText(ec));
}

}  // namespace

template <class Stream>
RequestReader<Stream>::RequestReader(Stream& stream, beast::flat_buffer& buffer,
                                     const ServerCore& server, ConnectionDeadlines& deadlines,
                                     CallerWatch& watch, RequestState& state,
                                     ResponseWriter<Stream>& writer)
    : stream_(stream),
      buffer_(buffer),
      server_(server),
      deadlines_(deadlines),
      watch_(watch),
      state_(state),
      writer_(writer),
      headerLimit_(static_cast<std::uint32_t>(
          std::min<std::size_t>(server.options.maxHeaderBytes + kHeaderSlack,
                                std::numeric_limits<std::uint32_t>::max()))) {}

// --- the head

template <class Stream>
boost::system::error_code RequestReader<Stream>::startHead(Clock::time_point t0) {
  parser_.emplace(std::piecewise_construct, std::make_tuple(),
                  std::make_tuple(RequestAllocator(arena_)));
  parser_->header_limit(headerLimit_);
  parser_->body_limit(boost::none);
  const ServerOptions& o = server_.options;
  deadlines_.set(
      Lane::reading,
      deadlineAfter(t0, o.readHeaderTimeout.count() > 0 ? o.readHeaderTimeout : o.readTimeout));
  // A kept-alive caller's request usually came whole with the idle read:
  // parse it from the buffer, and read (timed) only while it is not
  // complete, as the asynchronous read would.
  boost::system::error_code ec;
  if (buffer_.size() > 0) {
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec == http::error::need_more) ec = {};
  }
  return ec;
}

template <class Stream>
std::optional<HeadRefusal> RequestReader<Stream>::acceptHead(const boost::system::error_code& ec) {
  if (ec) {
    if (ec == http::error::header_limit) {
      return HeadRefusal{"431 Request Header Fields Too Large", ""};
    }
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return HeadRefusal{"400 Bad Request", ""};
    }
    return HeadRefusal{};  // the caller left, or was too slow
  }
  if (std::optional<HeadRefusal> refusal = checkFields()) return refusal;
  if (!parseRequestTarget(sv(request().target()), request().method() == http::verb::connect,
                          target_)) {
    return HeadRefusal{"400 Bad Request", ""};
  }
  // A large head grew the read buffer; the fields hold their own copy of it
  // now, so only what follows the head is kept while the request runs.
  if (buffer_.capacity() > kShrinkAbove) buffer_.shrink_to_fit();
  return std::nullopt;
}

// The version and the fields that decide where the request and its body end.
template <class Stream>
std::optional<HeadRefusal> RequestReader<Stream>::checkFields() const {
  const Request& r = request();
  if (r.version() / 10 != 1) {
    return HeadRefusal{"505 HTTP Version Not Supported", "unsupported protocol version"};
  }
  const auto hosts = countField(r, http::field::host);
  if (hosts > 1) return HeadRefusal{"400 Bad Request", "too many Host headers"};
  if (hosts == 0 && r.version() >= 11) {
    return HeadRefusal{"400 Bad Request", "missing required Host header"};
  }
  // A Transfer-Encoding whose last coding is not chunked leaves the body
  // without a known end: reading on would take it as the next request. Any
  // coding besides chunked would reach the handler undone and be relayed as
  // if the body were plain.
  if (countField(r, http::field::transfer_encoding) > 0 &&
      (!parser_->chunked() || !chunkedOnly(r))) {
    return HeadRefusal{"400 Bad Request", "unsupported transfer encoding"};
  }
  return std::nullopt;
}

template <class Stream>
void RequestReader<Stream>::begin(Clock::time_point t0) {
  const Request& r = request();
  expectContinue_ = r.version() >= 11 && equalFoldAscii(sv(r[http::field::expect]), "100-continue");
  continueSent_ = false;
  readDeadline_ = deadlineAfter(t0, server_.options.readTimeout);
  bodyLimit_ = kNoLimit;
  bodyRead_ = 0;
  bodyError_.reset();
  bodyMalformed_ = false;
  handlerSawBodyError_ = false;
}

// --- the body

template <class Stream>
Task<Result<std::size_t>> RequestReader<Stream>::readBody(std::span<char> dest) {
  if (bodyError_) co_return fail(*bodyError_);
  if (parser_->is_done() || dest.empty()) co_return std::size_t{0};
  if (expectContinue_ && !continueSent_ && !writer_.headSent()) {
    continueSent_ = true;
    Status sent = co_await writer_.sendContinue();
    if (!sent) {
      bodyError_ = sent.error();
      co_return fail(*bodyError_);
    }
  }
  // One byte past the limit at most: enough to tell that the body is over it.
  const std::uint64_t allowed = bodyLimit_ - std::min(bodyLimit_, bodyRead_);
  const std::size_t want = allowed != kNoLimit && allowed + 1 < dest.size()
                               ? static_cast<std::size_t>(allowed + 1)
                               : dest.size();
  auto& body = parser_->get().body();
  body.data = dest.data();
  body.size = want;
  deadlines_.set(Lane::reading, readDeadline_);
  boost::system::error_code ec;
  // Parses what is buffered and reads only when the parser needs more. Body
  // bytes go straight into `dest`; what stays buffered is at most an
  // unfinished chunk line or trailer section, which is bounded here.
  for (;;) {
    std::size_t used = 0;
    if (buffer_.size() > 0) {
      used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
      if (ec) break;
    }
    if (body.size < want || parser_->is_done()) break;
    if (used > 0) continue;
    if (buffer_.size() >= kMaxChunkLineBytes) {
      bodyMalformed_ = true;
      bodyError_ = errChunkLineTooLong;
      break;
    }
    // Large reads: a body arrives in as few system calls as the caller
    // allows (the buffer keeps this capacity until the connection idles).
    deadlines_.start(Lane::reading);
    auto [readEc, n] = co_await stream_.async_read_some(buffer_.prepare(kBodyReadBytes), useTuple);
    deadlines_.end(Lane::reading, readEc);
    buffer_.commit(n);
    if (readEc) {
      ec = readEc;
      break;
    }
  }
  const std::size_t got = want - body.size;
  body.data = nullptr;
  body.size = 0;
  co_return bodyReadEnded(ec, got);
}

// Counts what a body read got against the limit, or settles why it failed.
template <class Stream>
Result<std::size_t> RequestReader<Stream>::bodyReadEnded(const boost::system::error_code& ec,
                                                         std::size_t got) {
  if (ec || bodyError_) return fail(bodyFailed(ec));
  bodyRead_ += got;
  if (bodyRead_ > bodyLimit_) {
    state_.closeAfter = true;
    bodyError_ = errBodyTooLarge;
    return fail(*bodyError_);
  }
  if (parser_->is_done()) watch_.requestRead();
  return got;
}

// Settles why a body read failed: a malformed body, a caller that left, a
// time-out. The connection closes after the response.
template <class Stream>
const Error& RequestReader<Stream>::bodyFailed(const boost::system::error_code& ec) {
  state_.closeAfter = true;
  // A handler told of the broken body answers for itself.
  if (state_.inHandler) handlerSawBodyError_ = true;
  if (!bodyError_ && parser_->chunkLineTooLong()) {
    bodyMalformed_ = true;
    bodyError_ = errChunkLineTooLong;
  }
  if (!bodyError_) {
    if (ec.category() == http::make_error_code(http::error::bad_chunk).category()) {
      bodyMalformed_ = true;
    } else if (ec != beast::error::timeout) {
      watch_.markGone();  // the caller closed or reset the connection mid-body
    }
    bodyError_ = readError(ec);
  }
  return *bodyError_;
}

template <class Stream>
Task<Status> RequestReader<Stream>::readBodyAll(std::string& out) {
  constexpr std::size_t kStep = 16384;
  // A declared length is read into exactly that much room, and its end is
  // known without one more read.
  const std::optional<std::uint64_t> length = contentLength();
  const std::size_t start = out.size();
  if (length && *length <= kStep) out.reserve(start + *length);
  for (;;) {
    const std::size_t old = out.size();
    std::size_t step = kStep;
    if (length) {
      const std::uint64_t left = *length - std::min<std::uint64_t>(*length, old - start);
      if (left == 0) co_return Status{};
      step = static_cast<std::size_t>(std::min<std::uint64_t>(step, left));
    }
    out.resize(old + step);
    Result<std::size_t> n = co_await readBody(std::span<char>(out.data() + old, step));
    if (!n) {
      out.resize(old);
      co_return fail(n.error());
    }
    out.resize(old + *n);
    if (*n == 0) co_return Status{};
  }
}

template <class Stream>
Task<void> RequestReader<Stream>::dropRestOfBody() {
  if (!restDroppable()) {
    state_.closeAfter = true;
    co_return;
  }
  bodyLimit_ = bodyRead_ + kMaxPostHandlerRead;
  std::array<char, 4096> scratch;
  for (;;) {
    Result<std::size_t> n = co_await readBody(scratch);
    if (!n) {
      state_.closeAfter = true;
      co_return;
    }
    if (*n == 0) co_return;
  }
}

template <class Stream>
bool RequestReader<Stream>::restDroppable() const {
  if (bodyError_) return false;
  if (expectContinue_ && !continueSent_) return false;  // the body never comes
  if (auto cl = parser_->content_length(); cl && !parser_->chunked()) {
    if (*cl - std::min(*cl, bodyRead_) > kMaxPostHandlerRead) return false;
  }
  return true;
}

template class RequestReader<ConnectionSocket>;
template class RequestReader<TlsStream>;

}  // namespace tessaline::net
