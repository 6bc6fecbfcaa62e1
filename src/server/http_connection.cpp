#include "server/http_connection.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <limits>
#include <type_traits>

#include "base/saturating_time.hpp"
#include "base/text.hpp"
#include "base/thread_load.hpp"
#include "http/send_now.hpp"
#include "server/field_arena.hpp"

namespace tessaline::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const Error& errBodyTooLarge() {
  static const Error e("http: request body too large");
  return e;
}

const Error& errChunkLineTooLong() {
  static const Error e("http: chunk line too long");
  return e;
}

const Error& errBodyNotAllowed() {
  static const Error e("http: request method or response status code does not allow body");
  return e;
}

std::string endpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

std::string systemErrorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() == 1 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

void ServerCore::log(std::string_view message) const {
  if (options.errorLog) {
    options.errorLog(message);
  } else {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  }
}

void ServerCore::logFailure(std::string_view remoteAddr, std::string_view what) const {
  if (options.failureLog) {
    options.failureLog(remoteAddr, what);
  } else {
    log(fmt::format("http: connection from {} failed: {}", remoteAddr, what));
  }
}

namespace {

// Response bytes buffered before the head goes out (and between later writes).
constexpr std::size_t kOutBuffer = 8192;
// How long a handler runs before the caller is watched for leaving.
constexpr auto kWatchDelay = std::chrono::milliseconds(50);
// How much of an unread request body is read and dropped to keep the
// connection; a larger remainder closes it instead.
constexpr std::uint64_t kMaxPostHandlerRead = 256 << 10;
// A read buffer grown past this by a large header is given back when idle.
constexpr std::size_t kShrinkAbove = 16 << 10;
// Slack on top of the header limit, so that the limit counts the fields
// rather than the request line.
constexpr std::size_t kHeaderSlack = 4096;
// Longest chunk-size line (with extensions) or trailer section buffered while
// a request body is read; a longer one is a malformed request.
constexpr std::size_t kMaxChunkLineBytes = 8192;
constexpr std::size_t kBodyReadBytes = 64 << 10;
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr std::size_t kMaxLingerBytes = 256 << 10;
// Beast's field container holds names and values below 64 KiB and throws on
// longer ones.
constexpr std::size_t kMaxFieldBytes = std::numeric_limits<std::uint16_t>::max() - 2;
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

std::string_view sv(beast::string_view s) {
  return {s.data(), s.size()};
}

// A message holds few fields, each with its code from when it was added: a
// scan by code is cheaper than the case-folding tree lookup behind
// find(field), count(field) and erase(field).
template <typename Fields>
auto findField(Fields& fields, http::field name) {
  auto it = fields.begin();
  while (it != fields.end() && it->name() != name) ++it;
  return it;
}

template <typename Fields>
std::size_t countField(const Fields& fields, http::field name) {
  std::size_t n = 0;
  for (const auto& f : fields) n += f.name() == name ? 1 : 0;
  return n;
}

template <typename Fields>
void eraseField(Fields& fields, http::field name) {
  for (auto it = fields.begin(); it != fields.end();) {
    it = it->name() == name ? fields.erase(it) : std::next(it);
  }
}

Clock::time_point deadlineAfter(Clock::time_point from, std::chrono::seconds d) {
  if (d.count() <= 0) return Clock::time_point::max();
  return saturatingDeadline<Clock>(from, saturatingSeconds(d.count()));
}

// The date of every response, formatted once per second per thread.
std::string_view httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::int64_t cachedSecond = -1;
  thread_local std::array<char, 40> text{};
  thread_local std::size_t length = 0;
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  if (now.time_since_epoch().count() != cachedSecond) {
    cachedSecond = now.time_since_epoch().count();
    const auto day = floor<days>(now);
    const year_month_day ymd{day};
    const hh_mm_ss hms{now - day};
    const weekday wd{day};
    const auto r = fmt::format_to_n(
        text.data(), text.size(), "{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[wd.c_encoding()],
        static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
        static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
        hms.seconds().count());
    length = r.size;
  }
  return {text.data(), length};
}

// True when the Transfer-Encoding fields name one coding only: chunked.
template <class Message>
bool chunkedOnly(const Message& request) {
  int codings = 0;
  auto range = request.equal_range(http::field::transfer_encoding);
  for (auto it = range.first; it != range.second; ++it) {
    for (const auto& coding : http::token_list(it->value())) {
      if (++codings > 1 || !equalFoldAscii(sv(coding), "chunked")) return false;
    }
  }
  return codings == 1;
}

// Percent-decodes a path; false on a malformed escape.
bool decodePath(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = hexDigitValue(in[i + 1]);
    const int lo = hexDigitValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool fitsField(std::string_view name, std::string_view value) {
  return name.size() <= kMaxFieldBytes && value.size() <= kMaxFieldBytes;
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

bool statusAllowsBody(unsigned status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

Error readError(const boost::system::error_code& ec) {
  if (ec == http::error::partial_message || ec == http::error::end_of_stream ||
      ec == asio::error::eof) {
    return Error("unexpected EOF");
  }
  if (ec == beast::error::timeout) return Error("i/o timeout");
  return Error(systemErrorText(ec));
}

using Executor = asio::io_context::executor_type;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;
using TlsStream = beast::ssl_stream<ConnectionSocket>;

// Header fields of the request and of the response live in arenas of the
// connection; these sizes hold the fields of ordinary messages.
constexpr std::size_t kRequestArena = 4096;
constexpr std::size_t kResponseArena = 2048;
using RequestAllocator = ArenaAllocator<char, kRequestArena>;
using ResponseAllocator = ArenaAllocator<char, kResponseArena>;
// A field too long for the container makes the request malformed instead of
// ending in an exception.
class RequestParser final : public http::request_parser<http::buffer_body, RequestAllocator> {
  using Base = http::request_parser<http::buffer_body, RequestAllocator>;

 public:
  using Base::Base;

  // Bytes of the header lines, as "name: value" and the line end.
  std::size_t fieldBytes() const { return fieldBytes_; }
  // Whether the body failed on a chunk line past the bound.
  bool chunkLineTooLong() const { return chunkLineTooLong_; }

 private:
  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override {
    if (!fitsField(sv(nameText), sv(value))) {
      ec = http::error::bad_field;
      return;
    }
    get().insert(name, nameText, value);
    fieldBytes_ += nameText.size() + value.size() + 4;
  }
  // A chunk line that arrived whole in one read is bounded here; one that
  // keeps arriving is bounded by what readBody buffers.
  void on_chunk_header_impl(std::uint64_t, beast::string_view extensions,
                            beast::error_code& ec) override {
    if (extensions.size() >= kMaxChunkLineBytes) {
      chunkLineTooLong_ = true;
      ec = http::error::bad_chunk_extension;
    }
  }

  std::size_t fieldBytes_ = 0;
  bool chunkLineTooLong_ = false;
};
using Request = http::request<http::buffer_body, http::basic_fields<RequestAllocator>>;
using Response = http::response<http::buffer_body, http::basic_fields<ResponseAllocator>>;
using ResponseSerializer =
    http::response_serializer<http::buffer_body, http::basic_fields<ResponseAllocator>>;

template <class Stream>
class Connection final : public ConnectionBase, public Exchange {
  static constexpr bool kTls = !std::is_same_v<Stream, ConnectionSocket>;

 public:
  Connection(std::shared_ptr<ServerCore> server, std::shared_ptr<asio::ssl::context> tls,
             ConnectionSocket socket, const tcp::endpoint& peer)
      : server_(std::move(server)),
        tls_(std::move(tls)),
        executor_(socket.get_executor()),
        reading_(executor_),
        writing_(executor_),
        stream_(makeStream(std::move(socket))),
        res_(std::piecewise_construct, std::make_tuple(),
             std::make_tuple(ResponseAllocator(resArena_))) {
    remoteAddr_ = endpointText(peer);
    const std::size_t colon = remoteAddr_.rfind(':');
    remoteIp_ = remoteAddr_.substr(0, colon);
    if (remoteIp_.size() >= 2 && remoteIp_.front() == '[') {
      remoteIp_ = remoteIp_.substr(1, remoteIp_.size() - 2);
    }
  }

  Task<void> run(std::shared_ptr<ConnectionBase> self) override {
    self_ = self;
    try {
      co_await serveConnection();
    } catch (const std::exception& e) {
      server_->logFailure(remoteAddr_, e.what());
    } catch (...) {
      server_->logFailure(remoteAddr_, "unknown exception");
    }
    cancelWatch();
    goneCallback_ = nullptr;
    disarm();
    boost::system::error_code ignored;
    lowest().close(ignored);
    server_->remove(this);
  }

  void closeFromServer(bool onlyIfIdle) override {
    std::shared_ptr<ConnectionBase> self = self_.lock();
    if (!self) return;
    asio::post(executor_, [this, self, onlyIfIdle] {
      if (onlyIfIdle && phase.load() == Phase::active) return;
      boost::system::error_code ignored;
      lowest().close(ignored);
      markGone();
    });
  }

  // --- Exchange: request head
  std::string_view method() const override { return sv(req().method_string()); }
  std::string_view target() const override { return sv(req().target()); }
  std::string_view path() const override { return path_; }
  std::string_view rawPath() const override { return rawPath_; }
  std::string_view rawQuery() const override { return rawQuery_; }
  unsigned version() const override { return req().version(); }

  std::optional<std::string_view> header(std::string_view name) const override {
    auto it = req().find(beast::string_view(name.data(), name.size()));
    if (it == req().end()) return std::nullopt;
    return sv(it->value());
  }

  std::vector<std::string_view> headerValues(std::string_view name) const override {
    std::vector<std::string_view> out;
    auto range = req().equal_range(beast::string_view(name.data(), name.size()));
    for (auto it = range.first; it != range.second; ++it) out.push_back(sv(it->value()));
    return out;
  }

  std::vector<HeaderView> headers() const override {
    std::vector<HeaderView> out;
    for (const auto& f : req()) out.push_back({sv(f.name_string()), sv(f.value())});
    return out;
  }

  std::size_t headBytes() const override {
    // The request line: method, target, version and the blanks and line end.
    return req().method_string().size() + req().target().size() + 12 + parser_->fieldBytes();
  }

  std::optional<std::uint64_t> contentLength() const override {
    if (parser_->chunked()) return std::nullopt;
    auto cl = parser_->content_length();
    if (!cl) return std::nullopt;
    return *cl;
  }
  bool chunked() const override { return parser_->chunked(); }
  bool hasBody() const override {
    if (parser_->chunked()) return true;
    auto cl = parser_->content_length();
    return cl && *cl > 0;
  }
  std::string_view remoteAddress() const override { return remoteAddr_; }
  std::string_view remoteIp() const override { return remoteIp_; }
  bool secure() const override { return kTls; }

  // --- Exchange: request body
  Task<Result<std::size_t>> readBody(std::span<char> dest) override {
    if (bodyError_) co_return fail(*bodyError_);
    if (parser_->is_done() || dest.empty()) co_return std::size_t{0};
    if (expectContinue_ && !continueSent_ && !headSent_) {
      continueSent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      setDeadline(writing_, writeDeadline_);
      startTimed(writing_);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), useTuple);
      endTimed(writing_, ec);
      if (ec) {
        writeFailed(ec);
        bodyError_ = *writeError_;
        co_return fail(*bodyError_);
      }
    }
    const std::uint64_t allowed = bodyLimit_ - std::min(bodyLimit_, bodyRead_);
    std::size_t want = dest.size();
    if (allowed != kNoLimit && allowed + 1 < want) want = static_cast<std::size_t>(allowed + 1);
    auto& body = parser_->get().body();
    body.data = dest.data();
    body.size = want;
    setDeadline(reading_, readDeadline_);
    boost::system::error_code ec;
    // Parses what is buffered and reads only when the parser needs more.
    // Body bytes go straight into `dest`; what stays buffered is at most an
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
        bodyError_ = errChunkLineTooLong();
        break;
      }
      // Large reads: a body arrives in as few system calls as the caller
      // allows (the buffer keeps this capacity until the connection idles).
      startTimed(reading_);
      auto [readEc, n] =
          co_await stream_.async_read_some(buffer_.prepare(kBodyReadBytes), useTuple);
      endTimed(reading_, readEc);
      buffer_.commit(n);
      if (readEc) {
        ec = readEc;
        break;
      }
    }
    const std::size_t got = want - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec || bodyError_) {
      closeAfter_ = true;
      // A handler told of the broken body answers for itself.
      if (inHandler_) handlerSawBodyError_ = true;
      if (!bodyError_ && parser_->chunkLineTooLong()) {
        bodyMalformed_ = true;
        bodyError_ = errChunkLineTooLong();
      }
      if (!bodyError_) {
        if (ec.category() == http::make_error_code(http::error::bad_chunk).category()) {
          bodyMalformed_ = true;
        } else if (ec != beast::error::timeout) {
          markGone();  // the caller closed or reset the connection mid-body
        }
        bodyError_ = readError(ec);
      }
      co_return fail(*bodyError_);
    }
    bodyRead_ += got;
    if (bodyRead_ > bodyLimit_) {
      closeAfter_ = true;
      bodyError_ = errBodyTooLarge();
      co_return fail(*bodyError_);
    }
    if (parser_->is_done() && inHandler_ && watchWanted_) scheduleWatch();
    co_return got;
  }

  Task<Status> readBodyAll(std::string& out) override {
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

  void setBodyLimit(std::uint64_t limit) override { bodyLimit_ = limit; }

  // --- Exchange: response
  void setStatus(unsigned status) override {
    if (!headSent_ && status >= 100 && status <= 999) status_ = status;
  }
  unsigned status() const override { return status_; }

  void setHeader(std::string_view name, std::string_view value) override {
    if (headSent_ || !isToken(name) || !fitsField(name, value)) return;
    std::string scratch;
    const std::string_view v = cleanHeaderValue(value, scratch);
    res_.set(beast::string_view(name.data(), name.size()), beast::string_view(v.data(), v.size()));
  }

  void addHeader(std::string_view name, std::string_view value) override {
    if (headSent_ || !isToken(name) || !fitsField(name, value)) return;
    std::string scratch;
    const std::string_view v = cleanHeaderValue(value, scratch);
    res_.insert(beast::string_view(name.data(), name.size()),
                beast::string_view(v.data(), v.size()));
  }

  void eraseHeader(std::string_view name) override {
    if (!headSent_) res_.erase(beast::string_view(name.data(), name.size()));
  }

  std::optional<std::string_view> responseHeader(std::string_view name) const override {
    auto it = res_.find(beast::string_view(name.data(), name.size()));
    if (it == res_.end()) return std::nullopt;
    return sv(it->value());
  }

  void respond(unsigned status, std::string_view contentType, std::string_view body) override {
    if (headSent_) {
      out_.append(body);
      return;
    }
    setStatus(status);
    if (!contentType.empty()) setHeader("Content-Type", contentType);
    out_.assign(body);
  }

  Task<Status> write(std::string_view data) override {
    if (std::optional<Status> done = tryWrite(data)) co_return std::move(*done);
    if (!headSent_) co_return co_await sendHead(false, data);
    if (out_.empty() && data.size() >= kOutBuffer) co_return co_await writeBodyBytes(data);
    out_.append(data);
    co_return co_await writeBuffered();
  }

  std::optional<Status> tryWrite(std::string_view data) override {
    if (writeError_) return fail(*writeError_);
    if (!statusAllowsBody(status_)) {
      if (data.empty()) return Status{};
      return fail(errBodyNotAllowed());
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

  Task<Status> flush() override {
    if (writeError_) co_return fail(*writeError_);
    if (!headSent_) co_return co_await sendHead(false);
    if (isHead_ || out_.empty()) co_return Status{};
    co_return co_await writeBuffered();
  }

  bool headSent() const override { return headSent_; }
  void abortResponse() override { aborted_ = true; }
  bool discardResponse() override {
    if (headSent_) return false;
    status_ = 200;
    res_.clear();
    out_.clear();
    declared_.reset();
    return true;
  }

  // --- Exchange: the caller
  bool clientGone() const override {
    // Asking is what starts the watch; the object is never const itself.
    const_cast<Connection*>(this)->wantWatch();
    return gone_;
  }
  void cancelAwaited() override { awaitedCancel.emit(asio::cancellation_type::terminal); }
  void onClientGone(std::function<void()> callback) override {
    if (gone_ && callback) {
      callback();
      return;
    }
    goneCallback_ = std::move(callback);
    if (goneCallback_) wantWatch();
  }

 private:
  Stream makeStream(ConnectionSocket socket) {
    if constexpr (kTls) {
      return Stream(std::move(socket), *tls_);
    } else {
      return socket;
    }
  }

  ConnectionSocket& lowest() { return beast::get_lowest_layer(stream_); }
  const Request& req() const { return parser_->get(); }

  // Time-outs: one timer per direction instead of one per operation, so that
  // a request body can be read while the answer is being written (a relayed
  // upload and download) without either moving the other's deadline. The
  // deadline of the current step only moves a timer when it comes earlier
  // than the timer's expiry; a timer that fires before its deadline (which
  // was pushed later since) is set again. An operation running when its
  // deadline passes is ended by closing the socket and fails with
  // beast::error::timeout, as does every operation after it.
  struct Lane {
    explicit Lane(const Executor& ex) : timer(ex) {}
    Timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point armedAt = Clock::time_point::max();  // max: not waiting
    unsigned generation = 0;
    bool pending = false;
  };

  void setDeadline(Lane& lane, Clock::time_point t) { lane.deadline = t; }

  void startTimed(Lane& lane) {
    lane.pending = true;
    if (lane.deadline >= lane.armedAt) return;  // the timer fires first and looks again
    if (lane.deadline <= Clock::now()) {
      expire();
      return;
    }
    arm(lane, lane.deadline);
  }

  void endTimed(Lane& lane, boost::system::error_code& ec) {
    lane.pending = false;
    if (timedOut_) ec = beast::error::timeout;
  }

  void arm(Lane& lane, Clock::time_point t) {
    lane.armedAt = t;
    const unsigned generation = ++lane.generation;
    lane.timer.expires_at(t);
    lane.timer.async_wait([this, &lane, weak = self_, generation](boost::system::error_code ec) {
      if (ec) return;
      std::shared_ptr<ConnectionBase> self = weak.lock();
      if (!self || generation != lane.generation) return;
      lane.armedAt = Clock::time_point::max();
      if (lane.deadline == Clock::time_point::max()) return;
      if (lane.deadline > Clock::now()) {
        arm(lane, lane.deadline);
      } else if (lane.pending) {
        expire();
      }
      // Otherwise the next operation finds the deadline passed.
    });
  }

  void disarm() {
    for (Lane* lane : {&reading_, &writing_}) {
      ++lane->generation;
      lane->armedAt = Clock::time_point::max();
      lane->timer.cancel();
    }
  }

  void expire() {
    timedOut_ = true;
    boost::system::error_code ignored;
    lowest().close(ignored);
  }

  const std::chrono::seconds& opt(std::chrono::seconds ServerOptions::*field) const {
    return server_->options.*field;
  }

  Task<void> serveConnection() {
    if constexpr (kTls) {
      // The handshake gets the shortest of the configured time-outs.
      std::chrono::seconds limit{0};
      for (auto field : {&ServerOptions::readHeaderTimeout, &ServerOptions::readTimeout,
                         &ServerOptions::writeTimeout}) {
        const auto v = opt(field);
        if (v.count() > 0 && (limit.count() == 0 || v < limit)) limit = v;
      }
      setDeadline(reading_, deadlineAfter(accepted, limit));
      if (co_await answeredPlainHttp()) co_return;
      startTimed(reading_);
      auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, useTuple);
      endTimed(reading_, ec);
      if (ec) {
        server_->log(fmt::format("http: TLS handshake error from {}: {}", remoteAddr_,
                                 ec == beast::error::timeout ? "i/o timeout" : ec.message()));
        co_return;
      }
    } else {
      // Answers go out with a plain send first (see sendHead); the
      // asynchronous operations do not depend on this mode.
      boost::system::error_code ignored;
      lowest().non_blocking(true, ignored);
    }
    const std::uint32_t headerLimit = static_cast<std::uint32_t>(std::min<std::size_t>(
        server_->options.maxHeaderBytes + kHeaderSlack, std::numeric_limits<std::uint32_t>::max()));
    for (bool first = true;; first = false) {
      Clock::time_point t0 = accepted;
      if (!first) {
        if (buffer_.size() == 0) {
          if (buffer_.capacity() > kShrinkAbove) buffer_.shrink_to_fit();
          if (out_.capacity() > kShrinkAbove) std::string().swap(out_);
          phase.store(Phase::idle);
          const bool busy = ThreadLoad::busy();
          if (busy) {
            // The answer left a moment ago, so a read tried at once finds
            // nothing yet. On a busy loop the rest of the round and the
            // loop's look for events come first, and by then the caller's
            // next request is often there to be read without waiting for
            // the loop again.
            co_await asio::post(executor_, asio::use_awaitable);
          }
          if (server_->shuttingDown.load()) co_return;
          boost::system::error_code ec;
          std::size_t n = 0;
          if constexpr (!kTls) {
            if (busy) {
              n = lowest().receive(buffer_.prepare(1024), 0, ec);
              if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
            }
          }
          if (n == 0 && !ec) {
            auto idle = opt(&ServerOptions::idleTimeout);
            if (idle.count() <= 0) idle = opt(&ServerOptions::readTimeout);
            setDeadline(reading_, deadlineAfter(Clock::now(), idle));
            startTimed(reading_);
            std::tie(ec, n) = co_await stream_.async_read_some(buffer_.prepare(1024), useTuple);
            endTimed(reading_, ec);
          }
          if (ec) co_return;
          buffer_.commit(n);
        }
        t0 = Clock::now();
      }

      parser_.emplace(std::piecewise_construct, std::make_tuple(),
                      std::make_tuple(RequestAllocator(reqArena_)));
      parser_->header_limit(headerLimit);
      parser_->body_limit(boost::none);
      const auto rht = opt(&ServerOptions::readHeaderTimeout);
      setDeadline(reading_,
                  deadlineAfter(t0, rht.count() > 0 ? rht : opt(&ServerOptions::readTimeout)));
      // A kept-alive caller's request usually came whole with the idle read:
      // parse it from the buffer, and read (timed) only while it is not
      // complete, as the asynchronous read would.
      boost::system::error_code ec;
      if (buffer_.size() > 0) {
        buffer_.consume(parser_->put(buffer_.data(), ec));
        if (ec == http::error::need_more) ec = {};
      }
      if (!ec && !parser_->is_header_done()) {
        startTimed(reading_);
        std::tie(ec, std::ignore) =
            co_await http::async_read_header(stream_, buffer_, *parser_, useTuple);
        endTimed(reading_, ec);
      }
      phase.store(Phase::active);
      if (ec) {
        if (ec == http::error::header_limit) {
          co_await writeRawError("431 Request Header Fields Too Large", "");
        } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
          co_await writeRawError("400 Bad Request", "");
        }
        co_return;
      }
      const auto& request = parser_->get();
      if (request.version() / 10 != 1) {
        co_await writeRawError("505 HTTP Version Not Supported", "unsupported protocol version");
        co_return;
      }
      const auto hosts = countField(request, http::field::host);
      if (hosts > 1) {
        co_await writeRawError("400 Bad Request", "too many Host headers");
        co_return;
      }
      if (hosts == 0 && request.version() >= 11) {
        co_await writeRawError("400 Bad Request", "missing required Host header");
        co_return;
      }
      // A Transfer-Encoding whose last coding is not chunked leaves the body
      // without a known end: reading on would take it as the next request.
      // Any coding besides chunked would reach the handler undone and be
      // relayed as if the body were plain.
      if (countField(request, http::field::transfer_encoding) > 0 &&
          (!parser_->chunked() || !chunkedOnly(request))) {
        co_await writeRawError("400 Bad Request", "unsupported transfer encoding");
        co_return;
      }
      if (!parseTarget()) {
        co_await writeRawError("400 Bad Request", "");
        co_return;
      }
      // A large head grew the read buffer; the fields hold their own copy of
      // it now, so only what follows the head is kept while the request runs.
      if (buffer_.capacity() > kShrinkAbove) buffer_.shrink_to_fit();
      beginRequest(t0);

      inHandler_ = true;
      bool crashed = false;
      try {
        const ThreadLoad::Request counted;
        co_await server_->handler(*this);
      } catch (const std::exception& e) {
        server_->logFailure(remoteAddr_, e.what());
        crashed = true;
      } catch (...) {
        server_->logFailure(remoteAddr_, "unknown exception");
        crashed = true;
      }
      inHandler_ = false;
      goneCallback_ = nullptr;
      cancelWatch();
      if (crashed || writeError_ || aborted_) co_return;
      if (!headSent_) {
        (void)co_await sendHead(true);  // the common case, without a frame in between
      } else {
        co_await finishResponse();
      }
      if (writeError_) co_return;
      if (!closeAfter_ && !parser_->is_done() && !co_await discardBody()) closeAfter_ = true;
      if (closeAfter_) {
        co_await lingerClose();
        co_return;
      }
      // Nothing of this request is kept while the connection waits.
      sr_.reset();
      res_.clear();
      res_.body() = {};
      parser_.reset();
    }
  }

  // Splits the request-target into path and query and decodes the path.
  bool parseTarget() {
    const std::string_view t = sv(req().target());
    rawQuery_ = {};
    if (t == "*") {
      rawPath_ = t;
      path_.assign(t);
      return true;
    }
    const std::size_t q = t.find('?');
    std::string_view before = t.substr(0, q);
    if (q != std::string_view::npos) rawQuery_ = t.substr(q + 1);
    if (!before.empty() && before.front() == '/') {
      rawPath_ = before;
    } else if (req().method() == http::verb::connect) {
      rawPath_ = {};
    } else {
      // Absolute form: scheme "://" authority [path].
      const std::size_t scheme = before.find("://");
      if (scheme == std::string_view::npos || scheme == 0) return false;
      const std::size_t slash = before.find('/', scheme + 3);
      rawPath_ = slash == std::string_view::npos ? std::string_view{} : before.substr(slash);
    }
    return decodePath(rawPath_, path_);
  }

  void beginRequest(Clock::time_point t0) {
    const auto& request = req();
    isHead_ = request.method() == http::verb::head;
    expectContinue_ =
        request.version() >= 11 && equalFoldAscii(sv(request[http::field::expect]), "100-continue");
    continueSent_ = false;
    requestKeepAlive_ = parser_->keep_alive();
    readDeadline_ = deadlineAfter(t0, opt(&ServerOptions::readTimeout));
    writeDeadline_ = deadlineAfter(Clock::now(), opt(&ServerOptions::writeTimeout));
    bodyLimit_ = kNoLimit;
    bodyRead_ = 0;
    bodyError_.reset();
    bodyMalformed_ = false;
    handlerSawBodyError_ = false;
    aborted_ = false;

    status_ = 200;
    out_.clear();
    headSent_ = false;
    rawBody_ = false;
    closeAfter_ = false;
    declared_.reset();
    written_ = 0;
    gone_ = false;
    goneCallback_ = nullptr;
    watchWanted_ = false;
  }

  // Sends the response head, out_ and `more` after it; with `final` the
  // handler has ended and out_ holds the whole body.
  Task<Status> sendHead(bool final, std::string_view more = {}) {
    if (final && !parser_->is_done() && !closeAfter_) {
      // Read what is left of a small unread body now, so that the connection
      // can be kept.
      if (!co_await discardBody()) closeAfter_ = true;
    }
    if (final && bodyMalformed_ && !handlerSawBodyError_) {
      // The request turned out malformed before anything was answered, and
      // the handler never read far enough to know.
      status_ = 400;
      res_.clear();
      res_.set(http::field::content_type, "text/plain; charset=utf-8");
      out_.assign("400 Bad Request");
    }
    res_.version(req().version());
    res_.result(status_);
    eraseField(res_, http::field::transfer_encoding);
    declared_.reset();
    if (auto it = findField(res_, http::field::content_length); it != res_.end()) {
      std::uint64_t v = 0;
      const std::string_view text = sv(it->value());
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
        declared_ = v;
      } else {
        eraseField(res_, http::field::content_length);
      }
    }
    const bool bodyOk = statusAllowsBody(status_);
    if (!bodyOk) eraseField(res_, http::field::content_length);
    if (declared_) {
      // Never more than the handler declared.
      if (out_.size() > *declared_) out_.resize(*declared_);
      more = more.substr(0, static_cast<std::size_t>(*declared_ - out_.size()));
    }
    if (final) {
      if (bodyOk && !declared_ && (!isHead_ || !out_.empty())) {
        res_.content_length(out_.size());
        declared_ = out_.size();
      }
      if (declared_ && out_.size() < *declared_ && !isHead_) closeAfter_ = true;
    } else if (bodyOk && !declared_ && !isHead_) {
      if (req().version() >= 11) {
        res_.chunked(true);
      } else {
        closeAfter_ = true;  // the body ends where the connection does
      }
    }
    bool handlerClose = false;
    const auto connection = findField(res_, http::field::connection);
    if (connection != res_.end()) {
      for (const auto& token : http::token_list(connection->value())) {
        if (beast::iequals(token, "close")) handlerClose = true;
      }
    }
    const bool keepAlive =
        requestKeepAlive_ && !closeAfter_ && !handlerClose && !server_->shuttingDown.load();
    if (!keepAlive) closeAfter_ = true;
    if (connection != res_.end()) {
      res_.keep_alive(keepAlive);
    } else if (keepAlive != (res_.version() >= 11)) {
      // What keep_alive() writes when there is no Connection field yet,
      // without its token-list rewriting.
      res_.set(http::field::connection, keepAlive ? "keep-alive" : "close");
    }
    if (findField(res_, http::field::date) == res_.end()) {
      const std::string_view date = httpDate();
      res_.set(http::field::date, beast::string_view(date.data(), date.size()));
    }
    headSent_ = true;
    setDeadline(writing_, writeDeadline_);
    boost::system::error_code ec;
    // The whole answer, or on a plain connection the head of a body of
    // declared length: one gathered write of the head and what the body has
    // so far, without the general serializer (the common cases, and hot).
    // Such a body goes on raw as well (see writeBodyBytes).
    rawBody_ = !kTls && !final && !isHead_ && bodyOk && declared_;
    if (final || rawBody_) {
      head_.clear();
      appendHead(head_);
      const bool withBody = !isHead_ && bodyOk;
      if (withBody) {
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
    out_.append(more);
    sr_.emplace(res_);
    if (isHead_ || !bodyOk) {
      res_.body() = {nullptr, 0, false};
      startTimed(writing_);
      std::tie(ec, std::ignore) = co_await http::async_write_header(stream_, *sr_, useTuple);
      endTimed(writing_, ec);
      out_.clear();
    } else {
      res_.body() = {out_.data(), out_.size(), !final};
      startTimed(writing_);
      std::tie(ec, std::ignore) = co_await http::async_write(stream_, *sr_, useTuple);
      endTimed(writing_, ec);
      if (ec == http::error::need_buffer) ec = {};
      written_ += out_.size();
      out_.clear();
    }
    if (ec) co_return fail(writeFailed(ec));
    co_return Status{};
  }

  // The status line and header fields as the serializer would write them.
  void appendHead(std::string& w) const {
    w.append(res_.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    char code[8];
    const auto r = std::to_chars(code, code + sizeof code, res_.result_int());
    w.append(code, r.ptr);
    w.push_back(' ');
    w.append(sv(res_.reason()));
    w.append("\r\n");
    for (const auto& f : res_) {
      w.append(sv(f.name_string()));
      w.append(": ");
      w.append(sv(f.value()));
      w.append("\r\n");
    }
    w.append("\r\n");
  }

  // Sends what the socket takes at once, without a round through the event
  // loop, and waits (timed) only for the rest.
  Task<boost::system::error_code> writeRaw(std::string_view first, std::string_view second = {},
                                           std::string_view third = {}) {
    boost::system::error_code ec;
    std::array<asio::const_buffer, 3> rest{asio::buffer(first), asio::buffer(second),
                                           asio::buffer(third)};
    if constexpr (!kTls) {
      ec = detail::sendNow(lowest(), rest);
      if (timedOut_) ec = beast::error::timeout;
    }
    if (!ec && asio::buffer_size(rest) > 0) {
      startTimed(writing_);
      std::tie(ec, std::ignore) = co_await asio::async_write(stream_, rest, useTuple);
      endTimed(writing_, ec);
    }
    co_return ec;
  }

  Task<Status> writeBodyBytes(std::string_view data) {
    if (rawBody_) {
      setDeadline(writing_, writeDeadline_);
      if (auto ec = co_await writeRaw(data)) co_return fail(writeFailed(ec));
      written_ += data.size();
      co_return Status{};
    }
    res_.body() = {const_cast<char*>(data.data()), data.size(), true};
    setDeadline(writing_, writeDeadline_);
    startTimed(writing_);
    auto [ec, n] = co_await http::async_write(stream_, *sr_, useTuple);
    endTimed(writing_, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return fail(writeFailed(ec));
    written_ += data.size();
    co_return Status{};
  }

  Task<Status> writeBuffered() {
    Status s = co_await writeBodyBytes(out_);
    out_.clear();
    co_return s;
  }

  Task<void> finishResponse() {
    if (!headSent_) {
      (void)co_await sendHead(true);
      co_return;
    }
    if (isHead_ || !statusAllowsBody(status_)) co_return;
    if (!out_.empty() && !co_await writeBuffered()) co_return;
    if (rawBody_) {
      if (written_ < *declared_) closeAfter_ = true;
      co_return;
    }
    res_.body() = {nullptr, 0, false};
    setDeadline(writing_, writeDeadline_);
    startTimed(writing_);
    auto [ec, n] = co_await http::async_write(stream_, *sr_, useTuple);
    endTimed(writing_, ec);
    if (ec) {
      writeFailed(ec);
      co_return;
    }
    if (declared_ && written_ < *declared_) closeAfter_ = true;
  }

  // Reads and drops what is left of the request body; false when that is
  // not possible or too much.
  Task<bool> discardBody() {
    if (bodyError_) co_return false;
    if (expectContinue_ && !continueSent_) co_return false;  // the body never comes
    if (auto cl = parser_->content_length(); cl && !parser_->chunked()) {
      if (*cl - std::min(*cl, bodyRead_) > kMaxPostHandlerRead) co_return false;
    }
    bodyLimit_ = bodyRead_ + kMaxPostHandlerRead;
    std::array<char, 4096> scratch;
    for (;;) {
      Result<std::size_t> n = co_await readBody(scratch);
      if (!n) co_return false;
      if (*n == 0) co_return true;
    }
  }

  // A TLS port reached with plain HTTP: a handshake always begins with a
  // record type byte below 0x20, a request with a method's capital letter.
  // Saying so in plain text spares the caller a bare reset.
  Task<bool> answeredPlainHttp() {
    startTimed(reading_);
    auto [ec] = co_await lowest().async_wait(tcp::socket::wait_read, useTuple);
    endTimed(reading_, ec);
    if (ec) co_return false;  // the handshake reports it
    char first = 0;
    const std::size_t n = lowest().receive(asio::buffer(&first, 1), tcp::socket::message_peek, ec);
    if (ec || n != 1 || first < 'A' || first > 'Z') co_return false;
    static constexpr std::string_view kAnswer =
        "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
    startTimed(reading_);
    std::tie(ec, std::ignore) =
        co_await asio::async_write(lowest(), asio::buffer(kAnswer), useTuple);
    endTimed(reading_, ec);
    if (!ec) co_await lingerClose();
    co_return true;
  }

  // Answers a request that cannot be served and closes.
  Task<void> writeRawError(std::string_view status, std::string_view detail) {
    const std::string message = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}{}{}",
        status, status, detail.empty() ? "" : ": ", detail);
    setDeadline(writing_, deadlineAfter(Clock::now(), opt(&ServerOptions::writeTimeout)));
    startTimed(writing_);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(message), useTuple);
    endTimed(writing_, ec);
    if (!ec) co_await lingerClose();
  }

  // Closes the sending side and reads for a moment before closing, so that
  // request bytes still arriving do not reset the connection before the
  // caller has read the answer.
  Task<void> lingerClose() {
    boost::system::error_code ignored;
    lowest().shutdown(tcp::socket::shutdown_send, ignored);
    // Nothing read from here on is kept: give the buffers back now rather
    // than after the linger (a flood of refused requests otherwise holds
    // them all at once).
    buffer_ = beast::flat_buffer();
    std::string().swap(out_);
    setDeadline(reading_, Clock::now() + kLinger);
    // Bounded too in bytes: a caller still pushing a large body would
    // otherwise keep the connection's thread busy for the whole linger.
    std::array<char, 16384> scratch;
    for (std::size_t drained = 0; drained < kMaxLingerBytes;) {
      startTimed(reading_);
      auto [ec, n] = co_await lowest().async_read_some(asio::buffer(scratch), useTuple);
      endTimed(reading_, ec);
      if (ec) break;
      drained += n;
    }
  }

  Error writeFailed(const boost::system::error_code& ec) {
    if (!writeError_) {
      writeError_ =
          Error(ec == beast::error::timeout ? std::string("i/o timeout") : systemErrorText(ec));
    }
    closeAfter_ = true;
    markGone();
    return *writeError_;
  }

  // The watch costs a system call per request, so it runs only for handlers
  // that ask whether the caller is still there, and only once they have
  // taken kWatchDelay: most answer sooner, and a timer costs no system call
  // while others are pending.
  void wantWatch() {
    watchWanted_ = true;
    if (inHandler_ && parser_ && parser_->is_done()) scheduleWatch();
  }

  void scheduleWatch() {
    if (watching_ || watchScheduled_ || gone_ || buffer_.size() > 0) return;
    std::shared_ptr<ConnectionBase> self = self_.lock();
    if (!self) return;
    watchScheduled_ = true;
    const unsigned generation = ++watchGeneration_;
    watchTimer_.expires_after(kWatchDelay);
    watchTimer_.async_wait([this, self, generation](boost::system::error_code ec) {
      if (generation != watchGeneration_ || !watchScheduled_) return;
      watchScheduled_ = false;
      if (!ec && inHandler_) startWatch();
    });
  }

  // Watches for the caller closing its side while the handler runs and the
  // request has been read: end of stream (or an error) means it is gone.
  void startWatch() {
    if (watching_ || gone_ || buffer_.size() > 0) return;
    std::shared_ptr<ConnectionBase> self = self_.lock();
    if (!self) return;
    watching_ = true;
    const unsigned generation = ++watchGeneration_;
    // A one-byte peek rather than a readiness wait: the wait would re-arm the
    // socket's reactor registration (a system call) every time.
    lowest().async_receive(
        asio::buffer(&watchByte_, 1), tcp::socket::message_peek,
        asio::bind_cancellation_slot(
            watchCancel_.slot(),
            [this, self, generation](boost::system::error_code ec, std::size_t n) {
              if (generation != watchGeneration_ || !watching_) return;
              watching_ = false;
              if (ec == asio::error::operation_aborted) return;
              // A byte to read is a pipelined request: the caller is there.
              if (ec || n == 0) markGone();
            }));
  }

  void cancelWatch() {
    if (!watching_ && !watchScheduled_) return;
    ++watchGeneration_;
    if (watchScheduled_) {
      watchScheduled_ = false;
      watchTimer_.cancel();
    }
    if (watching_) {
      watching_ = false;
      watchCancel_.emit(asio::cancellation_type::terminal);
    }
  }

  void markGone() {
    if (gone_) return;
    gone_ = true;
    if (goneCallback_) {
      std::function<void()> callback = std::move(goneCallback_);
      goneCallback_ = nullptr;
      callback();
    }
  }

  std::shared_ptr<ServerCore> server_;
  std::shared_ptr<asio::ssl::context> tls_;
  FieldArena<kResponseArena> resArena_;  // before res_, which draws on it
  Executor executor_;
  Lane reading_;
  Lane writing_;
  bool timedOut_ = false;
  Stream stream_;
  std::weak_ptr<ConnectionBase> self_;
  beast::flat_buffer buffer_;
  std::string remoteAddr_;
  std::string remoteIp_;

  // The request being served.
  FieldArena<kRequestArena> reqArena_;
  std::optional<RequestParser> parser_;
  std::string path_;
  std::string_view rawPath_;
  std::string_view rawQuery_;
  bool isHead_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool requestKeepAlive_ = false;
  bool inHandler_ = false;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  Clock::time_point writeDeadline_ = Clock::time_point::max();
  std::uint64_t bodyLimit_ = kNoLimit;
  std::uint64_t bodyRead_ = 0;
  std::optional<Error> bodyError_;
  bool bodyMalformed_ = false;        // the body's framing was broken, not merely cut short
  bool handlerSawBodyError_ = false;  // a body read of the handler failed
  bool aborted_ = false;              // the handler left its answer unfinished

  // Its response.
  unsigned status_ = 200;
  Response res_;
  std::optional<ResponseSerializer> sr_;
  std::string out_;
  std::string head_;
  bool headSent_ = false;
  bool rawBody_ = false;  // the body goes out without the serializer
  bool closeAfter_ = false;
  std::optional<std::uint64_t> declared_;
  std::uint64_t written_ = 0;
  std::optional<Error> writeError_;

  // The caller going away.
  bool gone_ = false;
  std::function<void()> goneCallback_;
  bool watchWanted_ = false;
  bool watching_ = false;
  bool watchScheduled_ = false;
  asio::steady_timer watchTimer_{executor_};
  unsigned watchGeneration_ = 0;
  char watchByte_ = 0;
  asio::cancellation_signal watchCancel_;
};

}  // namespace

std::shared_ptr<ConnectionBase> makePlainConnection(std::shared_ptr<ServerCore> server,
                                                    ConnectionSocket socket,
                                                    const tcp::endpoint& peer) {
  return std::make_shared<Connection<ConnectionSocket>>(std::move(server), nullptr,
                                                        std::move(socket), peer);
}

std::shared_ptr<ConnectionBase> makeTlsConnection(std::shared_ptr<ServerCore> server,
                                                  ConnectionSocket socket,
                                                  std::shared_ptr<asio::ssl::context> context,
                                                  const tcp::endpoint& peer) {
  return std::make_shared<Connection<TlsStream>>(std::move(server), std::move(context),
                                                 std::move(socket), peer);
}

}  // namespace tessaline::net
