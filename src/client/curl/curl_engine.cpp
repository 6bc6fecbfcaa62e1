/*
 * Lets a coroutine await one curl transfer. The engine prepares a transfer from the request, the
 * transfer is started on the engine's strand, and its head waiter resumes the coroutine with the
 * response or an error.
 */
#include "client/curl/curl_engine.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/curl/multi.hpp"

namespace tessaline::net::detail {

CurlEngine::CurlEngine(asio::io_context& io, TransportSettings settings)
    : engine_(std::make_shared<Engine>(io, std::move(settings))) {}

CurlEngine::~CurlEngine() = default;

const TransportSettings& CurlEngine::settings() const {
  return engine_->settings;
}

asio::awaitable<Result<HttpResponse>> CurlEngine::send(HttpRequest request, UrlParts target,
                                                       std::string proxy) {
  auto prepared = engine_->prepare(std::move(request), target, std::move(proxy));
  if (!prepared) co_return fail(prepared.error());
  std::shared_ptr<Transfer> t = std::move(*prepared);
  // The lambda copies t, so the transfer lives until the posted work runs. On the strand, the
  // handler is stored in headWaiter before start is called.
  auto initiation = [t](auto handler) {
    abortOnCancel(handler, t);
    asio::post(t->engine->strand, [t, h = std::move(handler)]() mutable {
      t->headWaiter.set(std::move(h));
      t->engine->start(t);
    });
  };
  auto result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<HttpResponse>)>(
          std::move(initiation), asio::use_awaitable);
  co_return result;
}

}  // namespace tessaline::net::detail
