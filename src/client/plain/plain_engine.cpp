#include "client/plain/plain_engine.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <chrono>
#include <optional>
#include <utility>

#include "base/text.hpp"
#include "base/thread_load.hpp"
#include "client/body_pipe.hpp"
#include "client/content_decoder.hpp"
#include "client/dial_guard.hpp"
#include "client/idle_pool.hpp"
#include "client/plain/request_head.hpp"
#include "client/plain/response_parser.hpp"
#include "client/request_rules.hpp"
#include "client/response_body.hpp"
#include "http/send_now.hpp"

namespace tessaline::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Body bytes staged per read or write where a buffer of the exchange's own
// holds them (chunked and encoded bodies, uploads): every exchange under way
// holds one such buffer, so it stays modest.
constexpr std::size_t kChunkBytes = 32 * 1024;
// A body of announced length is read straight into the reader's buffer, up
// to this much at once: a typical large answer passes in one read and goes
// on in one write.
constexpr std::size_t kLengthReadBytes = 64 * 1024;
// The first read of a response: a typical head and a small body in one go.
constexpr std::size_t kHeadReadBytes = 4096;
// Body reads in a row that may skip the event loop: a body that keeps coming
// as fast as it is passed on must not keep the worker from its other
// connections for longer than this many chunks.
constexpr int kReadsAtOnce = 8;
// What a response head may take; larger heads fail the exchange.
constexpr std::uint32_t kMaxResponseHeadBytes = 256 * 1024;
// What the read buffer may hold: a head, or a chunk line or trailer section
// of a body (whose bytes pass through it); an upstream that sends an endless
// one fails the exchange instead of growing the relay.
constexpr std::size_t kMaxBufferedBytes = kMaxResponseHeadBytes + kLengthReadBytes;

bool isIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
         method == "PUT" || method == "DELETE";
}

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

long millisSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// One request and its response on one connection.
struct Exchange : std::enable_shared_from_this<Exchange> {
  explicit Exchange(const asio::any_io_executor& ex)
      : socket(ex), buffer(kMaxBufferedBytes), deadlineTimer(ex), started(Clock::now()) {}

  IdlePool::Socket socket;
  beast::flat_buffer buffer;
  std::optional<ResponseParser> parser;
  std::string encoded;  // body bytes on their way to the decoder
  asio::steady_timer deadlineTimer;
  // Wakes the streamed body's pump; made when a body is streamed.
  std::optional<asio::steady_timer> wakeTimer;
  Clock::time_point started;
  bool timedOut = false;
  bool closed = false;
  // Whether the last read filled its buffer, so that more is likely
  // waiting, and how many reads in a row took it without a round through
  // the event loop (see readSome).
  bool readFilled = false;
  int readsAtOnce = 0;
  // Whether response bytes were taken from the socket since the last wait
  // for more (see acknowledgeBeforeWaiting).
  bool drained = false;

  std::shared_ptr<IdlePool> pool;
  std::string poolKey;
  bool claimed = false;

  ~Exchange() { settle(); }

  void claim(std::shared_ptr<IdlePool> to, const std::string& key) {
    pool = std::move(to);
    poolKey = key;
    pool->claim(poolKey, socket.get_executor());
    claimed = true;
  }

  // Before waiting for more of a response whose earlier bytes were taken:
  // the kernel tells the sender that taking them opened the receive window
  // only once the window has at least doubled, and a sender held by the
  // window then waits for the delayed acknowledgement, some 40 ms. Asking
  // for a quick acknowledgement sends it now; with nothing to acknowledge
  // it does nothing.
  void acknowledgeBeforeWaiting() {
    if (!std::exchange(drained, false)) return;
    const int on = 1;
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }

  void settle() {
    if (!claimed) return;
    claimed = false;
    pool->settle(poolKey, socket.get_executor());
  }

  // The streamed request body, pumped by its own coroutine.
  std::shared_ptr<BodyPipe> pipe;
  bool woken = false;
  bool uploading = false;
  bool bodySent = false;
  std::optional<Error> uploadFailure;

  bool keepAlive = false;
  bool finished = false;
  std::optional<Error> failure;
  std::optional<ContentDecoder> decoder;

  void armDeadline(Clock::time_point at) {
    deadlineTimer.expires_at(at);
    deadlineTimer.async_wait([weak = weak_from_this()](const error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        self->timedOut = true;
        self->close();
      }
    });
  }

  void close() {
    closed = true;
    error_code ec;
    socket.close(ec);
    if (wakeTimer) wakeTimer->cancel();
    deadlineTimer.cancel();
  }

  Error timeoutError() const {
    return clientError(errClientTimeout, fmt::format("Operation timed out after {} milliseconds",
                                                     millisSince(started)));
  }

  // The error an exchange failing with `ec` reports: the upload's own failure
  // first, since it is what closed the connection.
  Error ioError(const error_code& ec, std::string_view what) const {
    if (uploadFailure) return *uploadFailure;
    if (timedOut) return timeoutError();
    if (ec == asio::error::operation_aborted) return errClientCancelled;
    return Error(fmt::format("{}: {}", what, ec.message()));
  }

  // Ends the exchange; a connection that finished cleanly goes back to the pool.
  void end(std::optional<Error> why) {
    if (finished) return;
    finished = true;
    if (why) failure = why;
    deadlineTimer.cancel();
    if (pipe) pipe->close(failure ? *failure : errRequestBodyClosed);
    settle();
    // Bytes after an answer that ended cleanly were sent unasked.
    if (!why && keepAlive && buffer.size() > 0) pool->distrust(poolKey);
    if (!why && !closed && keepAlive && bodySent && !uploading && buffer.size() == 0 &&
        socket.is_open()) {
      closed = true;
      pool->put(poolKey, std::move(socket));
      return;
    }
    close();
  }
};

// Pushes a streamed request body to the connection as the producer supplies
// it: chunked, or exactly `length` bytes.
asio::awaitable<void> pumpBody(std::shared_ptr<Exchange> x, std::optional<std::uint64_t> length) {
  auto fault = [&](Error why) {
    x->uploading = false;
    x->uploadFailure = std::move(why);
    x->close();
  };
  std::unique_ptr<char[]> buf(new char[kChunkBytes]);
  std::uint64_t sent = 0;
  for (;;) {
    if (x->closed) break;
    std::size_t n = x->pipe->read(buf.get(), kChunkBytes);
    if (n == CURL_READFUNC_ABORT) {
      fault(wrap("request body", x->pipe->failure().value_or(errRequestBodyClosed)));
      co_return;
    }
    if (n == CURL_READFUNC_PAUSE) {
      if (!x->woken) {
        x->wakeTimer->expires_at(Clock::time_point::max());
        error_code ec;
        co_await x->wakeTimer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      x->woken = false;
      continue;
    }
    error_code ec;
    if (n == 0) {
      if (length && sent != *length) {
        fault(Error(fmt::format("request body: ended after {} of {} bytes", sent, *length)));
        co_return;
      }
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
    if (length && sent + n > *length) {
      fault(Error(fmt::format("request body: longer than its length of {} bytes", *length)));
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

class PlainBody final : public ResponseBody {
 public:
  explicit PlainBody(std::shared_ptr<Exchange> x) : x_(std::move(x)) {}
  ~PlainBody() override { cancel(); }

  asio::awaitable<Result<std::string>> read() override {
    std::string out;
    if (Status st = co_await readInto(out); !st) co_return fail(st.error());
    co_return out;
  }

  asio::awaitable<Status> readInto(std::string& out) override {
    out.clear();
    auto x = x_;
    if (!x) co_return fail(errClientCancelled);
    try {
      co_return co_await next(*x, out);
    } catch (const boost::system::system_error&) {
      // An operation aborted by the caller's cancellation.
      x->end(errClientCancelled);
      co_return fail(errClientCancelled);
    }
  }

  std::optional<Status> tryReadInto(std::string& out) override {
    out.clear();
    if (!x_) return fail(errClientCancelled);
    return step(*x_, out);
  }

  bool complete() const override {
    return x_ && x_->finished && !x_->failure &&
           !(x_->decoder && (x_->decoder->more() || !x_->decoder->finish()));
  }

  bool moreAtHand() const override {
    if (!x_ || x_->failure) return false;
    if (x_->decoder && x_->decoder->more()) return true;
    // Once the framing has ended, what comes next is known without waiting:
    // the end, or the failure of a coded stream cut short (which is more to
    // read, unlike the end of a body read whole).
    if (x_->finished) return x_->decoder && !x_->decoder->finish();
    if (x_->parser->is_done()) return true;
    // Only what has arrived counts: bytes left in the buffer may be a piece
    // of framing that waits for the rest, and the caller holds back what it
    // has while this says so.
    error_code ec;
    return x_->socket.available(ec) > 0 && !ec;
  }

  void cancel() override {
    if (!x_) return;
    auto x = std::move(x_);
    if (x->finished) return;
    auto ex = x->socket.get_executor();
    asio::dispatch(ex, [x] { x->end(errClientCancelled); });
  }

 private:
  static asio::awaitable<Status> next(Exchange& x, std::string& out) {
    for (;;) {
      if (std::optional<Status> ready = step(x, out)) co_return std::move(*ready);
      std::string& into = x.decoder ? x.encoded : out;
      into.clear();
      if (Status read = co_await readSome(x, into); !read) {
        x.end(read.error());
        co_return fail(read.error());
      }
      if (std::optional<Status> got = took(x, into)) co_return std::move(*got);
    }
  }

  // What the exchange gives without reading from the socket: a chunk the
  // decoder holds, body bytes that arrived with the head or an earlier read,
  // the end or a failure; nullopt when the socket must be read.
  static std::optional<Status> step(Exchange& x, std::string& out) {
    for (;;) {
      if (x.decoder && x.decoder->more()) {
        auto decoded = x.decoder->take(kChunkBytes);
        if (!decoded) {
          x.end(decoded.error());
          return fail(decoded.error());
        }
        if (!decoded->empty()) {
          // The decoder hands out its own pieces.
          out.swap(*decoded);
          if (!x.decoder->more()) parseFraming(x);
          return Status{};
        }
        continue;
      }
      if (x.failure) return fail(*x.failure);
      if (x.finished) {
        // Framing that ended cleanly around a compressed stream cut short
        // is still a broken answer.
        if (x.decoder) {
          if (Status whole = x.decoder->finish(); !whole) {
            x.failure = whole.error();
            return whole;
          }
        }
        return Status{};
      }
      if (x.parser->is_done()) {
        x.end(std::nullopt);
        continue;
      }
      if (x.buffer.size() == 0) return std::nullopt;
      std::string& into = x.decoder ? x.encoded : out;
      into.clear();
      error_code ec;
      x.parser->sink(&into, kChunkBytes);
      const std::size_t used = x.parser->put(x.buffer.data(), ec);
      x.parser->sink(nullptr, 0);
      x.buffer.consume(used);
      // need_buffer: room for this chunk is used up; need_more: the rest is
      // still on its way.
      if (ec && ec != http::error::need_buffer && ec != http::error::need_more) {
        Error why = x.ioError(ec, "Recv failure");
        x.end(why);
        return fail(why);
      }
      if (into.empty() && used == 0) return std::nullopt;
      if (std::optional<Status> got = took(x, into)) return got;
    }
  }

  // Parses what the buffer holds after the coded bytes handed to the decoder
  // as far as it is framing only (a chunked body's last chunk): the body's
  // end is then known with its last piece, so that whoever passes the body
  // on can tell. Body bytes stay where they are for the next step.
  static void parseFraming(Exchange& x) {
    if (x.buffer.size() == 0 || x.parser->is_done()) return;
    error_code ec;
    x.parser->sink(nullptr, 0);
    x.buffer.consume(x.parser->put(x.buffer.data(), ec));
    if (ec && ec != http::error::need_buffer && ec != http::error::need_more) {
      x.end(x.ioError(ec, "Recv failure"));
    }
  }

  // After body bytes went into `into`: the chunk to hand out, or nullopt to go on.
  static std::optional<Status> took(Exchange& x, std::string& into) {
    if (into.empty()) return std::nullopt;
    if (x.decoder) {
      x.decoder->feed(x.encoded);
      return std::nullopt;
    }
    // The connection goes back to the pool as soon as the body is in.
    if (x.parser->is_done()) x.end(std::nullopt);
    return Status{};
  }

  // Reads the next body bytes into `into`.
  static asio::awaitable<Status> readSome(Exchange& x, std::string& into) {
    error_code ec;
    auto left = x.parser->content_length_remaining();
    if (left && *left > 0 && x.buffer.size() == 0) {
      // The rest of a body of announced length goes from the socket straight
      // into `into`, with no staging buffer and no copy; the parser only
      // follows the count.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(*left, kLengthReadBytes));
      into.resize_and_overwrite(want, [](char*, std::size_t n) { return n; });
      std::size_t n = 0;
      if (x.readFilled && x.readsAtOnce < kReadsAtOnce) {
        // The last read filled its buffer, so more is likely waiting: take
        // it without a round through the event loop.
        ++x.readsAtOnce;
        n = x.socket.receive(asio::buffer(into.data(), want), 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
      }
      if (n == 0 && !ec) {
        x.readsAtOnce = 0;
        x.acknowledgeBeforeWaiting();
        n = co_await x.socket.async_read_some(asio::buffer(into.data(), want),
                                              asio::redirect_error(asio::use_awaitable, ec));
      }
      x.readFilled = n == want;
      x.drained = n > 0;
      into.resize(n);
      if (!ec) {
        x.parser->countOnly();
        x.parser->put(asio::buffer(into.data(), n), ec);
        x.parser->sink(nullptr, 0);
      }
      if (ec == asio::error::eof) ec = http::error::partial_message;
    } else {
      // Beast reads as much as the buffer has room for: room for a whole
      // chunk once what arrived with the head is used up, or a large body
      // arrives a few hundred bytes per read.
      if (x.buffer.size() == 0 && x.buffer.capacity() < kChunkBytes) {
        x.buffer.reserve(kChunkBytes);
      }
      x.parser->sink(&into, kChunkBytes);
      x.acknowledgeBeforeWaiting();
      co_await http::async_read_some(x.socket, x.buffer, *x.parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
      x.drained = true;
      x.parser->sink(nullptr, 0);
      if (ec == http::error::need_buffer) ec = {};
    }
    if (!ec) co_return Status{};
    co_return fail(ec == http::error::partial_message
                       ? Error("transfer closed with outstanding read data remaining")
                       : x.ioError(ec, "Recv failure"));
  }

  std::shared_ptr<Exchange> x_;
};

// Parses the response head from what has arrived, reading the socket
// without a round through the event loop: true once the head is in or the
// read failed (`ec`), false when the rest has not arrived yet. The reads and
// their limits are those of Beast's own head read, which takes over then.
bool headAtOnce(Exchange& x, error_code& ec) {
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

struct Endpoint {
  std::string host;
  std::string port;
  bool toProxy = false;
};

// Resolves and connects under the connect time-out, asking the dial guard
// about every address before connecting to it.
asio::awaitable<Status> dial(Exchange& x, const Endpoint& to, const TransportSettings& settings,
                             Clock::time_point limit) {
  auto ex = x.socket.get_executor();
  struct State {
    explicit State(const asio::any_io_executor& e) : resolver(e) {}
    tcp::resolver resolver;
    bool expired = false;
  };
  auto state = std::make_shared<State>(ex);
  asio::steady_timer timer(ex);
  timer.expires_at(limit);
  timer.async_wait([state, weak = x.weak_from_this()](const error_code& ec) {
    if (ec) return;
    state->expired = true;
    state->resolver.cancel();
    if (auto self = weak.lock()) {
      error_code ignored;
      self->socket.cancel(ignored);
    }
  });
  auto start = Clock::now();
  auto timedOut = [&](std::string_view what) {
    return clientError(errClientTimeout,
                       fmt::format("{} timed out after {} milliseconds", what, millisSince(start)));
  };

  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  std::uint16_t port = 0;
  std::from_chars(to.port.data(), to.port.data() + to.port.size(), port);
  if (auto known = addressesWithoutLookup(to.host)) {
    for (const asio::ip::address& a : *known) endpoints.emplace_back(a, port);
  } else {
    auto results =
        co_await state->resolver.async_resolve(to.host, to.port, tcp::resolver::numeric_service,
                                               asio::redirect_error(asio::use_awaitable, ec));
    if (state->expired) co_return fail(timedOut("Resolving"));
    if (ec == asio::error::operation_aborted) co_return fail(errClientCancelled);
    if (ec || results.empty()) {
      co_return fail(clientError(
          errHostNotFound,
          fmt::format("Could not resolve {}: {}", to.toProxy ? "proxy" : "host", to.host)));
    }
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  std::optional<Error> refused;
  error_code last;
  bool attempted = false;
  for (const tcp::endpoint& ep : endpoints) {
    if (state->expired) break;
    if (settings.dialGuard) {
      DialTarget target{ep.address().to_string(), ep.port(), to.toProxy};
      if (auto allowed = settings.dialGuard(target); !allowed) {
        if (!refused) refused = refusedDial(target, allowed.error());
        continue;
      }
    }
    attempted = true;
    error_code ignored;
    x.socket.close(ignored);
    x.socket.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    co_await x.socket.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !state->expired) {
      timer.cancel();
      x.socket.set_option(tcp::no_delay(true), ignored);
      // For sendNow; the asynchronous operations do not depend on this mode.
      x.socket.non_blocking(true, ignored);
      x.socket.set_option(asio::socket_base::keep_alive(true), ignored);
      int seconds = static_cast<int>(settings.keepAlive.count());
      ::setsockopt(x.socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
      ::setsockopt(x.socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
      co_return Status{};
    }
    last = ec;
    if (ec == asio::error::operation_aborted && !state->expired) {
      co_return fail(errClientCancelled);
    }
  }
  timer.cancel();
  if (state->expired) co_return fail(timedOut("Connection"));
  if (!attempted && refused) co_return fail(*refused);
  std::string where = fmt::format("Failed to connect to {} port {} after {} ms", to.host, to.port,
                                  millisSince(start));
  if (last == asio::error::connection_refused) {
    co_return fail(clientError(errConnectionRefused, where + ": Connection refused"));
  }
  co_return fail(Error(where + ": " + last.message()));
}

}  // namespace

PlainEngine::PlainEngine(const TransportSettings& settings)
    : settings_(settings),
      pool_(std::make_shared<IdlePool>(
          static_cast<std::size_t>(std::max(0L, settings.maxIdleConnections)),
          static_cast<std::size_t>(std::max(0L, settings.maxIdleConnectionsPerHost)),
          settings.idleConnectionLifetime)) {}

PlainEngine::~PlainEngine() = default;

bool PlainEngine::carries(const UrlParts& target, const std::string& proxy) {
  if (target.scheme != "http") return false;
  if (proxy.empty()) return true;
  return proxy.starts_with("http://") || proxy.starts_with("HTTP://");
}

asio::awaitable<Result<HttpResponse>> PlainEngine::send(HttpRequest request, UrlParts target,
                                                        std::string proxy) {
  auto ex = co_await asio::this_coro::executor;

  std::optional<UrlParts> via;
  if (!proxy.empty()) {
    auto parts = splitUrl(proxy);
    if (!parts) co_return fail(parts.error());
    via = std::move(*parts);
  }
  Endpoint to = via ? Endpoint{via->host, via->port, true} : Endpoint{target.host, target.port};
  std::string key = (via ? "proxy " : "") + bracketed(to.host) + ":" + to.port;

  // The head: Host, proxy credentials, Accept-Encoding, the caller's fields in
  // their order, then the body's framing.
  const RequestShape shape = shapeOf(request);
  std::size_t fieldBytes = 128;  // the fields added below
  for (const Header& h : request.headers) fieldBytes += h.name.size() + h.value.size() + 4;
  std::string authority = bracketed(target.host) + (target.port != "80" ? ":" + target.port : "");

  RequestHead requestHead(request.method,
                          via ? "http://" + authority + target.target : target.target,
                          fieldBytes + authority.size());
  bool fits = true;
  if (!shape.hasHost) fits = requestHead.add("Host", authority);
  if (via && !via->user.empty()) {
    fits = fits && requestHead.add("Proxy-Authorization",
                                   "Basic " + base64Encode(via->user + ":" + via->password));
  }
  if (shape.addGzip) fits = fits && requestHead.add("Accept-Encoding", "gzip");
  for (const Header& h : request.headers) {
    if (!isFramingField(h.name)) fits = fits && requestHead.add(h.name, h.value);
  }
  if (request.bodyStream && !request.bodyLength) {
    fits = fits && requestHead.add("Transfer-Encoding", "chunked");
  } else if (shape.bodyExpected) {
    std::uint64_t length =
        request.bodyStream ? *request.bodyLength : request.body.value_or(std::string()).size();
    fits = fits && requestHead.add("Content-Length", std::to_string(length));
  }
  if (!fits) co_return fail("request head field too large to send");
  const std::string headBytes = std::move(requestHead).finish();
  // The head is the one copy of the fields kept while the exchange runs.
  HeaderList().swap(request.headers);
  const asio::const_buffer fixedBody =
      request.body && !request.bodyStream ? asio::buffer(*request.body) : asio::const_buffer();

  std::shared_ptr<Exchange> x;
  try {
    for (int attempt = 0;; ++attempt) {
      x = std::make_shared<Exchange>(ex);
      x->buffer.reserve(kHeadReadBytes);
      x->claim(pool_, key);
      // One more try on a fresh connection when a parked one turns out closed
      // before anything came back, where sending again is harmless.
      const bool resendable = !request.bodyStream && isIdempotent(request.method);
      bool reused = false;
      if (attempt == 0) {
        if (auto parked = pool_->take(key, ex)) {
          x->socket = std::move(*parked);
          reused = true;
        }
      }
      const bool mayRetry = reused && resendable;
      if (request.deadline) x->armDeadline(*request.deadline);
      if (!reused) {
        Clock::time_point limit = Clock::now() + settings_.connectTimeout;
        if (request.deadline) limit = std::min(limit, *request.deadline);
        Status connected = co_await dial(*x, to, settings_, limit);
        if (!connected) {
          x->close();
          co_return fail(x->timedOut ? x->timeoutError() : connected.error());
        }
      }

      std::array<asio::const_buffer, 2> rest{asio::buffer(headBytes), fixedBody};
      error_code ec = sendNow(x->socket, rest);
      const bool sentAtOnce = !ec && asio::buffer_size(rest) == 0;
      if (!ec && !sentAtOnce) {
        co_await asio::async_write(x->socket, rest, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec && mayRetry && !x->timedOut && ec != asio::error::operation_aborted) {
        x->close();
        continue;
      }
      // A failed write may still be followed by the upstream's answer.
      x->bodySent = !ec && !request.bodyStream;

      if (!ec && request.bodyStream) {
        x->pipe = request.bodyStream->pipe();
        x->wakeTimer.emplace(ex);
        std::weak_ptr<Exchange> weak = x;
        x->pipe->attach([weak, ex] {
          asio::post(ex, [weak] {
            if (auto self = weak.lock()) {
              self->woken = true;
              self->wakeTimer->cancel();
            }
          });
        });
        x->uploading = true;
        asio::co_spawn(ex, pumpBody(x, request.bodyLength), asio::detached);
      } else if (request.bodyStream) {
        request.bodyStream->pipe()->close(x->ioError(ec, "Send failure"));
      }

      bool tryAtOnce = sentAtOnce && !request.bodyStream && ThreadLoad::busy();
      if (tryAtOnce) {
        // A read tried at once finds nothing: the request left a moment
        // ago. On a busy loop the rest of the round and the loop's look for
        // events come first, and by then the answer is often there to be
        // read without waiting for the loop again.
        co_await asio::post(ex, asio::use_awaitable);
      }
      // The head, past any interim 1xx answers.
      for (;;) {
        x->parser.emplace();
        x->parser->header_limit(kMaxResponseHeadBytes);
        x->parser->body_limit(boost::none);
        if (shape.isHead) x->parser->skip(true);
        if (!std::exchange(tryAtOnce, false) || !headAtOnce(*x, ec)) {
          co_await http::async_read_header(x->socket, x->buffer, *x->parser,
                                           asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) break;
        int status = x->parser->status;
        if (status == 101) {
          // Nothing here asks for an upgrade: what follows on the connection
          // is not HTTP, and it is never used again.
          Error why = clientError(errUnexpectedSwitch,
                                  "the upstream answered 101 Switching Protocols unasked");
          x->end(why);
          co_return fail(why);
        }
        if (status >= 200) break;
      }
      if (ec) {
        bool nothingBack = ec == http::error::end_of_stream || ec == asio::error::connection_reset;
        if (mayRetry && nothingBack && !x->timedOut) {
          x->close();
          continue;
        }
        Error why = x->ioError(ec, "Recv failure");
        if (!x->uploadFailure && !x->timedOut && ec != asio::error::operation_aborted) {
          if (ec == http::error::end_of_stream) {
            why = Error("Empty reply from server");
          } else if (ec.category() == http::make_error_code(http::error::need_more).category()) {
            why = Error("malformed HTTP response: " + ec.message());
          }
        }
        x->end(why);
        co_return fail(why);
      }

      ResponseHead head;
      head.status = x->parser->status;
      head.reason = std::move(x->parser->reason);
      head.httpVersion = x->parser->version == 10 ? "1.0" : "1.1";
      head.headers = std::move(x->parser->headers);
      x->parser->headers.clear();  // trailers, if any, are not kept
      head.url = request.url;
      head.proxy = proxy;
      // A connection goes back to the pool only after an answer whose end
      // its own framing marks. Bytes an upstream sends late after an answer
      // that has no body (to HEAD, 204, 304) would be read as the next
      // request's answer; an HTTP/1.0 peer's keep-alive is an afterthought.
      x->keepAlive = x->parser->keep_alive() && x->parser->version == 11 && !shape.isHead &&
                     head.status != 204 && head.status != 304;
      // Body bytes that came with the head: the body is on its way.
      x->readFilled = x->buffer.size() > 0;
      x->drained = true;

      if (shape.addGzip) {
        auto coding = findHeader(head.headers, "Content-Encoding");
        if (coding && !coding->empty() && !equalFoldAscii(*coding, "identity")) {
          x->decoder = ContentDecoder::forCoding(trimSpace(*coding));
          if (!x->decoder) {
            x->end(Error("Unrecognized content encoding type " + quote(*coding)));
          }
          std::erase_if(head.headers, [](const Header& h) {
            return equalFoldAscii(h.name, "Content-Encoding") ||
                   equalFoldAscii(h.name, "Content-Length");
          });
        }
      }
      if (x->parser->is_done() && !x->decoder) x->end(std::nullopt);
      co_return HttpResponse(std::make_shared<PlainBody>(std::move(x)), std::move(head));
    }
  } catch (const boost::system::system_error&) {
    // An operation started after the caller cancelled the request.
    if (x) x->end(errClientCancelled);
    co_return fail(errClientCancelled);
  }
}

}  // namespace tessaline::net::detail
