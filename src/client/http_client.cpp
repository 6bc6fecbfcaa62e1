/*
 * Validates a request before any engine sees it and routes it. Method and field names must be
 * tokens, and values must not contain CR, LF or NUL. The URL needs an http or https scheme and a
 * host, the proxy selector must succeed, and a deadline that has already passed fails at once.
 * When both a proxy and a dial guard are set, checkProxiedTarget runs before sending. Otherwise
 * the request goes to the built-in engine when it carries the request, and to curl for everything
 * else.
 */
#include "client/http_client.hpp"

#include <boost/asio/io_context.hpp>
#include <chrono>

#include "base/text.hpp"
#include "client/curl/curl_engine.hpp"
#include "client/plain/plain_engine.hpp"
#include "client/proxied_target_check.hpp"

namespace tessaline::net {

namespace asio = boost::asio;

namespace {

bool isValidHeaderValue(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// send is not a coroutine itself, so each early failure is wrapped in one.
asio::awaitable<Result<HttpResponse>> failedSend(std::unexpected<Error> why) {
  co_return std::move(why);
}

}  // namespace

// The built-in engine reads curl_'s settings, so curl_ is built first.
HttpClient::HttpClient(asio::io_context& io, TransportSettings settings)
    : curl_(std::make_unique<detail::CurlEngine>(io, std::move(settings))),
      plain_(std::make_unique<detail::PlainEngine>(curl_->settings())) {}

HttpClient::~HttpClient() = default;

const TransportSettings& HttpClient::settings() const {
  return curl_->settings();
}

// Checks the request at once and hands it to an engine, whose coroutine is
// awaited in place of this call's.
asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
  if (!isToken(request.method)) return failedSend(fail("invalid method " + quote(request.method)));
  for (const Header& h : request.headers) {
    if (!isToken(h.name)) return failedSend(fail("invalid header field name " + quote(h.name)));
    if (!isValidHeaderValue(h.value)) {
      return failedSend(fail("invalid header field value for " + quote(h.name)));
    }
  }
  auto target = splitUrl(request.url);
  if (!target) return failedSend(fail(target.error()));
  if (target->scheme != "http" && target->scheme != "https") {
    return failedSend(fail("unsupported protocol scheme " + quote(target->scheme)));
  }
  if (target->host.empty()) return failedSend(fail("no host in request URL " + quote(request.url)));
  auto chosen = settings().proxies.proxyFor(request.url);
  if (!chosen) return failedSend(fail(chosen.error()));
  // No proxy becomes an empty string.
  std::string proxy = chosen->value_or(std::string());
  // A deadline equal to now already counts as passed.
  if (request.deadline && *request.deadline <= std::chrono::steady_clock::now()) {
    return failedSend(fail(
        Error(errClientTimeout.message() + ": deadline passed before sending", errClientTimeout)));
  }

  if (!proxy.empty() && settings().dialGuard) {
    return sendProxiedChecked(std::move(request), std::move(*target), std::move(proxy));
  }
  return sendOn(std::move(request), std::move(*target), std::move(proxy));
}

asio::awaitable<Result<HttpResponse>> HttpClient::sendOn(HttpRequest request, UrlParts target,
                                                         std::string proxy) {
  // The built-in engine takes only what it carries and only when builtinHttp1 is set; everything
  // else goes through curl.
  if (settings().builtinHttp1 && detail::PlainEngine::carries(target, proxy)) {
    return plain_->send(std::move(request), std::move(target), std::move(proxy));
  }
  return curl_->send(std::move(request), std::move(target), std::move(proxy));
}

asio::awaitable<Result<HttpResponse>> HttpClient::sendProxiedChecked(HttpRequest request,
                                                                     UrlParts target,
                                                                     std::string proxy) {
  if (Status allowed = co_await checkProxiedTarget(settings().dialGuard, target); !allowed) {
    co_return fail(allowed.error());
  }
  co_return co_await sendOn(std::move(request), std::move(target), std::move(proxy));
}

}  // namespace tessaline::net
