#include "client/plain/plain_engine.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "base/thread_load.hpp"
#include "client/body_pipe.hpp"
#include "client/client_errors.hpp"
#include "client/idle_pool.hpp"
#include "client/plain/body_pump.hpp"
#include "client/plain/dial.hpp"
#include "client/plain/plain_body.hpp"
#include "client/plain/plain_call.hpp"
#include "client/plain/request_head.hpp"
#include "client/plain/response_head.hpp"
#include "client/plain/route.hpp"
#include "client/request_rules.hpp"
#include "http/send_now.hpp"

namespace tessaline::net::detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

bool isIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
         method == "PUT" || method == "DELETE";
}

// A request ready to go out: where to, and the bytes that open it.
struct Outgoing {
  RequestRoute route;
  RequestShape shape;
  std::string head;
  asio::const_buffer fixedBody;  // a body known in full, sent with the head
  // One more try on a fresh connection when a parked one turns out closed
  // before anything came back, where sending again is harmless.
  bool resendable = false;
};

Result<Outgoing> prepare(HttpRequest& request, const UrlParts& target, const std::string& proxy) {
  Result<RequestRoute> route = routeOf(target, proxy);
  if (!route) return fail(route.error());
  const RequestShape shape = shapeOf(request);
  Result<std::string> head = headOf(request, shape, target, route->via);
  if (!head) return fail(head.error());
  // The head is the one copy of the fields kept while the call runs.
  HeaderList().swap(request.headers);
  return Outgoing{
      .route = std::move(*route),
      .shape = shape,
      .head = std::move(*head),
      .fixedBody =
          request.body && !request.bodyStream ? asio::buffer(*request.body) : asio::const_buffer(),
      .resendable = !request.bodyStream && isIdempotent(request.method),
  };
}

// Readies a fresh call to `key`, on a connection parked in `pool` when
// `mayReuse` and there is one: true then, false when the call has yet to dial.
bool startCall(PlainCall& x, const std::shared_ptr<IdlePool>& pool, const std::string& key,
               bool mayReuse, const asio::any_io_executor& ex) {
  x.buffer.reserve(kHeadReadBytes);
  x.claim(pool, key);
  if (!mayReuse) return false;
  std::optional<IdlePool::Socket> parked = pool->take(key, ex);
  if (!parked) return false;
  x.socket = std::move(*parked);
  return true;
}

// When a dial must have connected: the connect time-out, or the request's
// deadline when that comes first.
Clock::time_point connectLimit(const TransportSettings& settings,
                               const std::optional<Clock::time_point>& deadline) {
  Clock::time_point limit = Clock::now() + settings.connectTimeout;
  return deadline ? std::min(limit, *deadline) : limit;
}

// After the head (and a fixed body with it) went out, or failed to with
// `ec`: a streamed body follows it, or learns that it never will.
void afterHeadSent(const std::shared_ptr<PlainCall>& x, const HttpRequest& request,
                   const error_code& ec, const asio::any_io_executor& ex) {
  // A failed write may still be followed by the upstream's answer.
  x->bodySent = !ec && !request.bodyStream;
  if (!request.bodyStream) return;
  if (!ec) {
    startBodyPump(x, *request.bodyStream, request.bodyLength, ex);
  } else {
    request.bodyStream->pipe()->close(x->ioError(ec, "Send failure"));
  }
}

// The response once the head read has ended with `ec`: its head, with the
// body to come, or the call's failure.
Result<HttpResponse> respond(std::shared_ptr<PlainCall> x, const error_code& ec,
                             HttpRequest& request, std::string& proxy, const RequestShape& shape) {
  if (ec) {
    Error why = headFailure(*x, ec);
    x->end(why);
    return fail(why);
  }
  if (x->parser->status == 101) {
    // Nothing here asks for an upgrade: what follows on the connection is
    // not HTTP, and it is never used again.
    Error why =
        clientError(errUnexpectedSwitch, "the upstream answered 101 Switching Protocols unasked");
    x->end(why);
    return fail(why);
  }
  ResponseHead head = takeHead(*x, shape.isHead);
  head.url = std::move(request.url);
  head.proxy = std::move(proxy);
  if (shape.addGzip) undoContentCoding(*x, head.headers);
  if (x->parser->is_done() && !x->decoder) x->end(std::nullopt);
  return HttpResponse(std::make_shared<PlainBody>(std::move(x)), std::move(head));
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

// The stages that wait stay in this one coroutine: a stage of its own would
// cost every request a coroutine frame.
asio::awaitable<Result<HttpResponse>> PlainEngine::send(HttpRequest request, UrlParts target,
                                                        std::string proxy) {
  auto ex = co_await asio::this_coro::executor;
  const Result<Outgoing> out = prepare(request, target, proxy);
  if (!out) co_return fail(out.error());

  std::shared_ptr<PlainCall> x;
  try {
    for (int attempt = 0;; ++attempt) {
      x = std::make_shared<PlainCall>(ex);
      const bool reused = startCall(*x, pool_, out->route.poolKey, attempt == 0, ex);
      const bool mayRetry = reused && out->resendable;
      if (request.deadline) x->armDeadline(*request.deadline);
      if (!reused) {
        std::shared_ptr<IdlePool::Socket> socket(x, &x->socket);
        Status connected = co_await dial(std::move(socket), out->route.to, settings_,
                                         connectLimit(settings_, request.deadline));
        if (!connected) {
          x->close();
          co_return fail(x->timedOut ? x->timeoutError() : connected.error());
        }
      }

      std::array<asio::const_buffer, 2> rest{asio::buffer(out->head), out->fixedBody};
      error_code ec = sendNow(x->socket, rest);
      const bool sentAtOnce = !ec && asio::buffer_size(rest) == 0;
      if (!ec && !sentAtOnce) {
        co_await asio::async_write(x->socket, rest, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec && mayRetry && !x->timedOut && ec != asio::error::operation_aborted) {
        x->close();
        continue;
      }
      afterHeadSent(x, request, ec, ex);

      bool tryAtOnce = sentAtOnce && !request.bodyStream && ThreadLoad::busy();
      if (tryAtOnce) {
        // A read tried at once finds nothing: the request left a moment
        // ago. On a busy loop the rest of the round and the loop's look for
        // events come first, and by then the answer is often there to be
        // read without waiting for the loop again.
        co_await asio::post(ex, asio::use_awaitable);
      }
      // The head, past any interim 1xx answers.
      do {
        expectHead(*x, out->shape.isHead);
        if (!std::exchange(tryAtOnce, false) || !headAtOnce(*x, ec)) {
          co_await http::async_read_header(x->socket, x->buffer, *x->parser,
                                           asio::redirect_error(asio::use_awaitable, ec));
        }
      } while (!ec && x->parser->status < 200 && x->parser->status != 101);
      if (ec && mayRetry && nothingBack(ec) && !x->timedOut) {
        x->close();
        continue;
      }
      co_return respond(std::move(x), ec, request, proxy, out->shape);
    }
  } catch (const boost::system::system_error&) {
    // An operation started after the caller cancelled the request.
    if (x) x->end(errClientCancelled);
    co_return fail(errClientCancelled);
  }
}

}  // namespace tessaline::net::detail
