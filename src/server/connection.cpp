#include "server/connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <fmt/format.h>

#include <tuple>
#include <type_traits>

#include "base/thread_load.hpp"
#include "server/caller_watch.hpp"
#include "server/connection_deadlines.hpp"
#include "server/connection_types.hpp"
#include "server/lingering_close.hpp"
#include "server/request_reader.hpp"
#include "server/response_writer.hpp"

namespace tessaline::net {

using tcp = asio::ip::tcp;

namespace {

// Bytes asked for by the read that waits for the next request.
constexpr std::size_t kIdleReadBytes = 1024;

// An inbound HTTP/1.1 connection: opens (with the TLS handshake on a TLS
// port), then serves one request after the other until one of them, the
// caller or the server ends it. The pieces do the work, each holding
// references to what the connection owns (the stream, the read buffer, the
// request's state): RequestReader reads the request, ResponseWriter writes
// the answer, ConnectionDeadlines times both, CallerWatch tells whether the
// caller is still there, and lingerClose ends a connection that answered.
// The handler sees the connection as its Exchange.
template <class Stream>
class Connection final : public ConnectionBase, public Exchange {
  static constexpr bool kTls = !std::is_same_v<Stream, ConnectionSocket>;

 public:
  Connection(std::shared_ptr<ServerCore> server, std::shared_ptr<asio::ssl::context> tls,
             ConnectionSocket socket, const tcp::endpoint& peer)
      : server_(std::move(server)),
        tls_(std::move(tls)),
        executor_(socket.get_executor()),
        stream_(makeStream(std::move(socket))),
        deadlines_(executor_, lowest(), self_),
        watch_(executor_, lowest(), self_, state_, buffer_),
        writer_(stream_, *server_, deadlines_, watch_, state_),
        reader_(stream_, buffer_, *server_, deadlines_, watch_, state_, writer_) {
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
      // A handler that throws ends here too, and its connection with it.
      server_->logFailure(remoteAddr_, e.what());
    } catch (...) {
      server_->logFailure(remoteAddr_, "unknown exception");
    }
    watch_.stop();
    deadlines_.disarm();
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
      watch_.markGone();
    });
  }

  // --- Exchange: request head
  std::string_view method() const override { return sv(reader_.request().method_string()); }
  std::string_view target() const override { return sv(reader_.request().target()); }
  std::string_view path() const override { return reader_.path(); }
  std::string_view rawPath() const override { return reader_.rawPath(); }
  std::string_view rawQuery() const override { return reader_.rawQuery(); }
  unsigned version() const override { return reader_.request().version(); }

  std::optional<std::string_view> header(std::string_view name) const override {
    const Request& request = reader_.request();
    auto it = request.find(beast::string_view(name.data(), name.size()));
    if (it == request.end()) return std::nullopt;
    return sv(it->value());
  }

  std::vector<std::string_view> headerValues(std::string_view name) const override {
    std::vector<std::string_view> out;
    auto range = reader_.request().equal_range(beast::string_view(name.data(), name.size()));
    for (auto it = range.first; it != range.second; ++it) out.push_back(sv(it->value()));
    return out;
  }

  std::vector<HeaderView> headers() const override {
    std::vector<HeaderView> out;
    for (const auto& f : reader_.request()) out.push_back({sv(f.name_string()), sv(f.value())});
    return out;
  }

  std::size_t headBytes() const override { return reader_.headBytes(); }
  std::optional<std::uint64_t> contentLength() const override { return reader_.contentLength(); }
  bool chunked() const override { return reader_.chunked(); }
  bool hasBody() const override { return reader_.hasBody(); }
  std::string_view remoteAddress() const override { return remoteAddr_; }
  std::string_view remoteIp() const override { return remoteIp_; }
  bool secure() const override { return kTls; }

  // --- Exchange: request body (the reader's coroutines, awaited without a
  // frame in between)
  Task<Result<std::size_t>> readBody(std::span<char> dest) override {
    return reader_.readBody(dest);
  }
  Task<Status> readBodyAll(std::string& out) override { return reader_.readBodyAll(out); }
  void setBodyLimit(std::uint64_t limit) override { reader_.setBodyLimit(limit); }

  // --- Exchange: response
  void setStatus(unsigned status) override { writer_.setStatus(status); }
  unsigned status() const override { return writer_.status(); }
  void setHeader(std::string_view name, std::string_view value) override {
    writer_.setHeader(name, value);
  }
  void addHeader(std::string_view name, std::string_view value) override {
    writer_.addHeader(name, value);
  }
  void eraseHeader(std::string_view name) override { writer_.eraseHeader(name); }
  std::optional<std::string_view> responseHeader(std::string_view name) const override {
    return writer_.responseHeader(name);
  }
  void respond(unsigned status, std::string_view contentType, std::string_view body) override {
    writer_.respond(status, contentType, body);
  }
  Task<Status> write(std::string_view data) override { return writer_.write(data); }
  std::optional<Status> tryWrite(std::string_view data) override { return writer_.tryWrite(data); }
  Task<Status> flush() override { return writer_.flush(); }
  bool headSent() const override { return writer_.headSent(); }
  void abortResponse() override { writer_.abort(); }
  bool discardResponse() override { return writer_.discardResponse(); }

  // --- Exchange: the caller
  bool clientGone() const override {
    // Asking is what starts the watch; the object is never const itself.
    const_cast<Connection*>(this)->watch_.want(reader_.requestRead());
    return watch_.gone();
  }
  void cancelAwaited() override { awaitedCancel.emit(asio::cancellation_type::terminal); }
  void onClientGone(std::function<void()> callback) override {
    watch_.onGone(std::move(callback), reader_.requestRead());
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

  // Each turn of the loop serves one request: its head, the handler, the
  // answer, then the wait for the next. The awaited steps of the common
  // case are awaited here, without a coroutine frame of their own.
  Task<void> serveConnection() {
    if constexpr (kTls) {
      if (!co_await handshake()) co_return;
    } else {
      // Answers go out with a plain send first (see ResponseWriter::writeRaw);
      // the asynchronous operations do not depend on this mode.
      boost::system::error_code ignored;
      lowest().non_blocking(true, ignored);
    }
    for (Clock::time_point t0 = accepted;; t0 = Clock::now()) {
      boost::system::error_code ec = reader_.startHead(t0);
      if (!ec && !reader_.headDone()) {
        deadlines_.start(Lane::reading);
        std::tie(ec, std::ignore) = co_await reader_.readHead();
        deadlines_.end(Lane::reading, ec);
      }
      phase.store(Phase::active);
      if (const std::optional<HeadRefusal> refusal = reader_.acceptHead(ec)) {
        if (!refusal->status.empty()) co_await refuse(refusal->status, refusal->detail);
        co_return;
      }
      beginRequest(t0);
      state_.inHandler = true;
      {
        const ThreadLoad::Request counted;
        co_await server_->handler(*this);  // one that throws ends the connection (see run)
      }
      state_.inHandler = false;
      watch_.stop();
      if (writer_.failed() || writer_.aborted()) co_return;
      (void)co_await finishAnswer();
      if (writer_.failed()) co_return;
      if (!state_.closeAfter && !reader_.requestRead()) co_await reader_.dropRestOfBody();
      if (state_.closeAfter) {
        co_await closeLingering();
        co_return;
      }
      // Nothing of this request is kept while the connection waits.
      writer_.endRequest();
      reader_.endRequest();
      if (buffer_.size() > 0) continue;  // a pipelined request
      const bool busy = enterIdle();
      if (busy) co_await asio::post(executor_, asio::use_awaitable);
      if (server_->shuttingDown.load()) co_return;
      boost::system::error_code waitEc = busy ? receiveNow() : boost::system::error_code{};
      if (!waitEc && buffer_.size() == 0) {
        deadlines_.set(Lane::reading, idleDeadline());
        deadlines_.start(Lane::reading);
        std::size_t n = 0;
        std::tie(waitEc, n) =
            co_await stream_.async_read_some(buffer_.prepare(kIdleReadBytes), useTuple);
        deadlines_.end(Lane::reading, waitEc);
        if (!waitEc) buffer_.commit(n);
      }
      if (waitEc) co_return;
    }
  }

  // The TLS handshake, under the shortest of the configured time-outs; false
  // when the connection ends with it.
  Task<bool> handshake() {
    std::chrono::seconds limit{0};
    for (auto field : {&ServerOptions::readHeaderTimeout, &ServerOptions::readTimeout,
                       &ServerOptions::writeTimeout}) {
      const auto v = server_->options.*field;
      if (v.count() > 0 && (limit.count() == 0 || v < limit)) limit = v;
    }
    deadlines_.set(Lane::reading, deadlineAfter(accepted, limit));
    if (co_await answeredPlainHttp()) co_return false;
    deadlines_.start(Lane::reading);
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, useTuple);
    deadlines_.end(Lane::reading, ec);
    if (ec) {
      server_->log(fmt::format("http: TLS handshake error from {}: {}", remoteAddr_,
                               ec == beast::error::timeout ? "i/o timeout" : ec.message()));
      co_return false;
    }
    co_return true;
  }

  // A TLS port reached with plain HTTP: a handshake always begins with a
  // record type byte below 0x20, a request with a method's capital letter.
  // Saying so in plain text spares the caller a bare reset.
  Task<bool> answeredPlainHttp() {
    deadlines_.start(Lane::reading);
    auto [ec] = co_await lowest().async_wait(tcp::socket::wait_read, useTuple);
    deadlines_.end(Lane::reading, ec);
    if (ec) co_return false;  // the handshake reports it
    char first = 0;
    const std::size_t n = lowest().receive(asio::buffer(&first, 1), tcp::socket::message_peek, ec);
    if (ec || n != 1 || first < 'A' || first > 'Z') co_return false;
    static constexpr std::string_view kAnswer =
        "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
    deadlines_.start(Lane::reading);
    std::tie(ec, std::ignore) =
        co_await asio::async_write(lowest(), asio::buffer(kAnswer), useTuple);
    deadlines_.end(Lane::reading, ec);
    if (!ec) co_await closeLingering();
    co_return true;
  }

  void beginRequest(Clock::time_point t0) {
    reader_.begin(t0);
    const Request& request = reader_.request();
    writer_.begin(request.version(), request.method() == http::verb::head, reader_.keepAlive(),
                  deadlineAfter(Clock::now(), server_->options.writeTimeout));
    state_.closeAfter = false;
    watch_.reset();
  }

  // The answer of a handler that has returned: the head and the whole body
  // when the head has not gone out yet (the common case: sendHead is awaited
  // without a frame in between), else the end of the streamed body.
  Task<Status> finishAnswer() {
    if (writer_.headSent()) return writer_.finishStreamed();
    // What is left of a small unread body is read first, so that the
    // connection can be kept.
    if (!reader_.requestRead() && !state_.closeAfter) return dropBodyThenAnswer();
    if (reader_.malformedUnanswered()) writer_.answerMalformed();
    return writer_.sendHead(true);
  }

  Task<Status> dropBodyThenAnswer() {
    co_await reader_.dropRestOfBody();
    if (reader_.malformedUnanswered()) writer_.answerMalformed();
    co_return co_await writer_.sendHead(true);
  }

  // Answers a request that cannot be served and closes. (The result is
  // awaited in a statement of its own: g++ 12 breaks a coroutine that awaits
  // in an if's condition and again in its branch.)
  Task<void> refuse(std::string_view status, std::string_view detail) {
    const bool written = co_await writer_.writeRawError(status, detail);
    if (written) co_await closeLingering();
  }

  // Nothing read from here on is kept: the buffers go back before the linger.
  Task<void> closeLingering() {
    buffer_ = beast::flat_buffer();
    writer_.releaseBuffer();
    return lingerClose(lowest(), deadlines_);
  }

  // Between requests: buffers a large request or answer grew go back, and
  // the server may close the connection as idle. True when the thread is
  // busy: the answer left a moment ago, so a read tried at once finds
  // nothing yet. On a busy loop the rest of the round and the loop's look
  // for events come first, and by then the caller's next request is often
  // there to be read (receiveNow) without waiting for the loop again.
  bool enterIdle() {
    if (buffer_.capacity() > kShrinkAbove) buffer_.shrink_to_fit();
    writer_.shrinkIdle();
    phase.store(Phase::idle);
    return ThreadLoad::busy();
  }

  // What the caller has sent already, taken without a round through the
  // event loop (plain connections).
  boost::system::error_code receiveNow() {
    boost::system::error_code ec;
    if constexpr (!kTls) {
      const std::size_t n = lowest().receive(buffer_.prepare(kIdleReadBytes), 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
      if (!ec) buffer_.commit(n);
    }
    return ec;
  }

  Clock::time_point idleDeadline() const {
    auto idle = server_->options.idleTimeout;
    if (idle.count() <= 0) idle = server_->options.readTimeout;
    return deadlineAfter(Clock::now(), idle);
  }

  std::shared_ptr<ServerCore> server_;
  std::shared_ptr<asio::ssl::context> tls_;
  ConnectionExecutor executor_;
  Stream stream_;
  std::weak_ptr<ConnectionBase> self_;
  beast::flat_buffer buffer_;  // read and not yet parsed
  std::string remoteAddr_;
  std::string remoteIp_;
  RequestState state_;
  ConnectionDeadlines deadlines_;
  CallerWatch watch_;
  ResponseWriter<Stream> writer_;
  RequestReader<Stream> reader_;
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
