#include "server/response_writer.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <tuple>

#include "base/text.hpp"
#include "base/time_format.hpp"
#include "http/send_now.hpp"

namespace tessaline::net {

namespace {

// Response bytes buffered before the head goes out (and between later writes).
constexpr std::size_t kOutBuffer = 8192;

bool statusAllowsBody(unsigned status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

// Header values never carry a line break onto the wire.
std::string_view cleanHeaderValue(std::string_view value, std::string& scratch) {
  // Two scans for one byte each: a search for either byte tests them at every
  // position, and this runs for every header of every response.
  if (value.find('\r') == std::string_view::npos && value.find('\n') == std::string_view::npos) {
    return value;
  }
  scratch.assign(value);
  for (char& c : scratch) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return scratch;
}

beast::string_view bsv(std::string_view s) {
  return {s.data(), s.size()};
}

}  // namespace

template <class Stream>
ResponseWriter<Stream>::ResponseWriter(Stream& stream, const ServerCore& server,
                                       ConnectionDeadlines& deadlines, CallerWatch& watch,
                                       RequestState& state)
    : stream_(stream),
      server_(server),
      deadlines_(deadlines),
      watch_(watch),
      state_(state),
      res_(std::piecewise_construct, std::make_tuple(),
           std::make_tuple(ResponseAllocator(arena_))) {}

template <class Stream>
void ResponseWriter<Stream>::begin(unsigned version, bool isHead, bool keepAlive,
                                   Clock::time_point writeDeadline) {
  version_ = version;
  isHead_ = isHead;
  keepAliveAsked_ = keepAlive;
  writeDeadline_ = writeDeadline;
  aborted_ = false;
  status_ = 200;
  out_.clear();
  headSent_ = false;
  rawBody_ = false;
  declared_.reset();
  written_ = 0;
}

// --- Exchange's response side

template <class Stream>
void ResponseWriter<Stream>::setHeader(std::string_view name, std::string_view value) {
  if (headSent_ || !isToken(name) || !fitsField(name, value)) return;
  std::string scratch;
  res_.set(bsv(name), bsv(cleanHeaderValue(value, scratch)));
}

template <class Stream>
void ResponseWriter<Stream>::addHeader(std::string_view name, std::string_view value) {
  if (headSent_ || !isToken(name) || !fitsField(name, value)) return;
  std::string scratch;
  res_.insert(bsv(name), bsv(cleanHeaderValue(value, scratch)));
}

template <class Stream>
std::optional<std::string_view> ResponseWriter<Stream>::responseHeader(
    std::string_view name) const {
  auto it = res_.find(bsv(name));
  if (it == res_.end()) return std::nullopt;
  return sv(it->value());
}

template <class Stream>
void ResponseWriter<Stream>::respond(unsigned status, std::string_view contentType,
                                     std::string_view body) {
  if (headSent_) {
    out_.append(body);
    return;
  }
  setStatus(status);
  if (!contentType.empty()) setHeader("Content-Type", contentType);
  out_.assign(body);
}

template <class Stream>
Task<Status> ResponseWriter<Stream>::write(std::string_view data) {
  if (std::optional<Status> done = tryWrite(data)) co_return std::move(*done);
  if (!headSent_) co_return co_await sendHead(false, data);
  if (out_.empty() && data.size() >= kOutBuffer) co_return co_await writeBodyBytes(data);
  out_.append(data);
  co_return co_await writeBuffered();
}

template <class Stream>
std::optional<Status> ResponseWriter<Stream>::tryWrite(std::string_view data) {
  if (writeError_) return fail(*writeError_);
  if (!statusAllowsBody(status_)) {
    if (data.empty()) return Status{};
    return fail(errBodyNotAllowed);
  }
  if (declared_ && written_ + out_.size() + data.size() > *declared_) {
    return fail("http: wrote more than the declared Content-Length");
  }
  if (headSent_ && isHead_) return Status{};
  // A full buffer goes out: that takes write().
  if (out_.size() + data.size() >= kOutBuffer) return std::nullopt;
  out_.append(data);
  return Status{};
}

template <class Stream>
Task<Status> ResponseWriter<Stream>::flush() {
  if (writeError_) co_return fail(*writeError_);
  if (!headSent_) co_return co_await sendHead(false);
  if (isHead_ || out_.empty()) co_return Status{};
  co_return co_await writeBuffered();
}

template <class Stream>
bool ResponseWriter<Stream>::discardResponse() {
  if (headSent_) return false;
  status_ = 200;
  res_.clear();
  out_.clear();
  declared_.reset();
  return true;
}

// --- the head

template <class Stream>
Task<Status> ResponseWriter<Stream>::sendHead(bool final, std::string_view more) {
  const bool bodyOk = completeHead(final, more);
  headSent_ = true;
  deadlines_.set(Lane::writing, writeDeadline_);
  boost::system::error_code ec;
  // The whole answer, or on a plain connection the head of a body of
  // declared length: one gathered write of the head and what the body has
  // so far, without the general serializer (the common cases, and hot).
  // Such a body goes on raw as well (see writeBodyBytes).
  rawBody_ = !kTls && !final && !isHead_ && bodyOk && declared_;
  if (final || rawBody_) {
    head_.clear();
    appendHead(head_);
    if (!isHead_ && bodyOk) {
      ec = co_await writeRaw(head_, out_, more);
      written_ += out_.size() + more.size();
    } else {
      ec = co_await writeRaw(head_);
    }
    out_.clear();
    if (head_.capacity() > kShrinkAbove) std::string().swap(head_);
    if (ec) co_return fail(writeFailed(ec));
    co_return Status{};
  }
  // The rest goes through the serializer: a body of unknown length (chunked
  // or up to the close), any body still coming on TLS, and the head alone of
  // an answer without a body that is still being written.
  out_.append(more);
  sr_.emplace(res_);
  if (isHead_ || !bodyOk) {
    res_.body() = {nullptr, 0, false};
    deadlines_.start(Lane::writing);
    std::tie(ec, std::ignore) = co_await http::async_write_header(stream_, *sr_, useTuple);
    deadlines_.end(Lane::writing, ec);
    out_.clear();
  } else {
    res_.body() = {out_.data(), out_.size(), true};
    deadlines_.start(Lane::writing);
    std::tie(ec, std::ignore) = co_await http::async_write(stream_, *sr_, useTuple);
    deadlines_.end(Lane::writing, ec);
    if (ec == http::error::need_buffer) ec = {};
    written_ += out_.size();
    out_.clear();
  }
  if (ec) co_return fail(writeFailed(ec));
  co_return Status{};
}

// Settles the head before it goes out: status and version, the body's
// framing, the connection's persistence and the date. Returns whether the
// status allows a body.
template <class Stream>
bool ResponseWriter<Stream>::completeHead(bool final, std::string_view& more) {
  res_.version(version_);
  res_.result(status_);
  const bool bodyOk = statusAllowsBody(status_);
  frameBody(final, bodyOk, more);
  settleKeepAlive();
  if (findField(res_, http::field::date) == res_.end()) {
    res_.set(http::field::date, bsv(httpDateNow()));
  }
  return bodyOk;
}

// How the body is delimited: the handler's Content-Length (and never more
// body than that, `more` included), the whole body's length when the handler
// has ended, or chunked, or the connection's end.
template <class Stream>
void ResponseWriter<Stream>::frameBody(bool final, bool bodyOk, std::string_view& more) {
  eraseField(res_, http::field::transfer_encoding);
  declared_ = declaredLength();
  if (!bodyOk) eraseField(res_, http::field::content_length);
  if (declared_) {
    if (out_.size() > *declared_) out_.resize(*declared_);
    more = more.substr(0, static_cast<std::size_t>(*declared_ - out_.size()));
  }
  if (final) {
    if (bodyOk && !declared_ && (!isHead_ || !out_.empty())) {
      res_.content_length(out_.size());
      declared_ = out_.size();
    }
    if (declared_ && out_.size() < *declared_ && !isHead_) state_.closeAfter = true;
  } else if (bodyOk && !declared_ && !isHead_) {
    if (version_ >= 11) {
      res_.chunked(true);
    } else {
      state_.closeAfter = true;  // the body ends where the connection does
    }
  }
}

// The handler's Content-Length; one that is not a number is dropped.
template <class Stream>
std::optional<std::uint64_t> ResponseWriter<Stream>::declaredLength() {
  const auto it = findField(res_, http::field::content_length);
  if (it == res_.end()) return std::nullopt;
  std::uint64_t v = 0;
  const std::string_view text = sv(it->value());
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return v;
  eraseField(res_, http::field::content_length);
  return std::nullopt;
}

// Whether the connection is kept after this response: the caller asked, the
// handler did not say close, nothing went wrong and the server is not
// shutting down. The Connection field says so where HTTP's default for the
// version does not.
template <class Stream>
void ResponseWriter<Stream>::settleKeepAlive() {
  bool handlerClose = false;
  const auto connection = findField(res_, http::field::connection);
  if (connection != res_.end()) {
    for (const auto& token : http::token_list(connection->value())) {
      if (beast::iequals(token, "close")) handlerClose = true;
    }
  }
  const bool keepAlive =
      keepAliveAsked_ && !state_.closeAfter && !handlerClose && !server_.shuttingDown.load();
  if (!keepAlive) state_.closeAfter = true;
  if (connection != res_.end()) {
    res_.keep_alive(keepAlive);
  } else if (keepAlive != (res_.version() >= 11)) {
    // What keep_alive() writes when there is no Connection field yet,
    // without its token-list rewriting.
    res_.set(http::field::connection, keepAlive ? "keep-alive" : "close");
  }
}

// The status line and header fields as the serializer would write them.
// (The fixed pieces are views, whose length is known without a strlen.)
template <class Stream>
void ResponseWriter<Stream>::appendHead(std::string& w) const {
  using namespace std::string_view_literals;
  w.append(res_.version() == 10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv);
  char code[8];
  const auto r = std::to_chars(code, code + sizeof code, res_.result_int());
  w.append(code, r.ptr);
  w.push_back(' ');
  w.append(sv(res_.reason()));
  w.append("\r\n"sv);
  for (const auto& f : res_) {
    w.append(sv(f.name_string()));
    w.append(": "sv);
    w.append(sv(f.value()));
    w.append("\r\n"sv);
  }
  w.append("\r\n"sv);
}

template <class Stream>
void ResponseWriter<Stream>::answerMalformed() {
  status_ = 400;
  res_.clear();
  res_.set(http::field::content_type, "text/plain; charset=utf-8");
  out_.assign("400 Bad Request");
}

// --- the body

// Sends what the socket takes at once, without a round through the event
// loop, and waits (timed) only for the rest.
template <class Stream>
Task<boost::system::error_code> ResponseWriter<Stream>::writeRaw(std::string_view first,
                                                                 std::string_view second,
                                                                 std::string_view third) {
  boost::system::error_code ec;
  std::array<asio::const_buffer, 3> rest{asio::buffer(first), asio::buffer(second),
                                         asio::buffer(third)};
  if constexpr (!kTls) {
    ec = detail::sendNow(lowest(), rest);
    if (deadlines_.timedOut()) ec = beast::error::timeout;
  }
  if (!ec && asio::buffer_size(rest) > 0) {
    deadlines_.start(Lane::writing);
    std::tie(ec, std::ignore) = co_await asio::async_write(stream_, rest, useTuple);
    deadlines_.end(Lane::writing, ec);
  }
  co_return ec;
}

template <class Stream>
Task<Status> ResponseWriter<Stream>::writeBodyBytes(std::string_view data) {
  if (rawBody_) {
    deadlines_.set(Lane::writing, writeDeadline_);
    if (auto ec = co_await writeRaw(data)) co_return fail(writeFailed(ec));
    written_ += data.size();
    co_return Status{};
  }
  res_.body() = {const_cast<char*>(data.data()), data.size(), true};
  deadlines_.set(Lane::writing, writeDeadline_);
  deadlines_.start(Lane::writing);
  auto [ec, n] = co_await http::async_write(stream_, *sr_, useTuple);
  deadlines_.end(Lane::writing, ec);
  if (ec == http::error::need_buffer) ec = {};
  if (ec) co_return fail(writeFailed(ec));
  written_ += data.size();
  co_return Status{};
}

template <class Stream>
Task<Status> ResponseWriter<Stream>::writeBuffered() {
  Status s = co_await writeBodyBytes(out_);
  out_.clear();
  co_return s;
}

template <class Stream>
Task<Status> ResponseWriter<Stream>::finishStreamed() {
  if (isHead_ || !statusAllowsBody(status_)) co_return Status{};
  if (!out_.empty()) {
    Status s = co_await writeBuffered();
    if (!s) co_return s;
  }
  if (rawBody_) {
    if (written_ < *declared_) state_.closeAfter = true;
    co_return Status{};
  }
  res_.body() = {nullptr, 0, false};
  deadlines_.set(Lane::writing, writeDeadline_);
  deadlines_.start(Lane::writing);
  auto [ec, n] = co_await http::async_write(stream_, *sr_, useTuple);
  deadlines_.end(Lane::writing, ec);
  if (ec) co_return fail(writeFailed(ec));
  if (declared_ && written_ < *declared_) state_.closeAfter = true;
  co_return Status{};
}

// --- outside the response model

template <class Stream>
Task<Status> ResponseWriter<Stream>::sendContinue() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  deadlines_.set(Lane::writing, writeDeadline_);
  deadlines_.start(Lane::writing);
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), useTuple);
  deadlines_.end(Lane::writing, ec);
  if (ec) co_return fail(writeFailed(ec));
  co_return Status{};
}

template <class Stream>
Task<bool> ResponseWriter<Stream>::writeRawError(std::string_view status, std::string_view detail) {
  const std::string message = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}{}{}",
      status, status, detail.empty() ? "" : ": ", detail);
  deadlines_.set(Lane::writing, deadlineAfter(Clock::now(), server_.options.writeTimeout));
  deadlines_.start(Lane::writing);
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(message), useTuple);
  deadlines_.end(Lane::writing, ec);
  co_return !ec;
}

// A failed write ends the connection after the handler, which is told of it
// by every write from now on; the caller counts as gone.
template <class Stream>
Error ResponseWriter<Stream>::writeFailed(const boost::system::error_code& ec) {
  if (!writeError_) {
    writeError_ =
        Error(ec == beast::error::timeout ? std::string("i/o timeout") : systemErrorText(ec));
  }
  state_.closeAfter = true;
  watch_.markGone();
  return *writeError_;
}

template class ResponseWriter<ConnectionSocket>;
template class ResponseWriter<TlsStream>;

}  // namespace tessaline::net
