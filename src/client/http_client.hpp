#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "client/client_errors.hpp"
#include "client/proxy_selector.hpp"
#include "client/request.hpp"
#include "client/response.hpp"
#include "client/transport_settings.hpp"

namespace boost::asio {
class io_context;
}

namespace tessaline::net {

namespace detail {
class CurlEngine;
class PlainEngine;
}  // namespace detail

// An HTTP client over one transport's settings with two engines, each with its
// own connection pool. Plain HTTP/1.1 runs on the built-in engine, on the
// executor of the coroutine that sends the request, which must not run its
// handlers concurrently (a strand, or an io_context run by one thread); its
// pool serves each io_context its own connections. HTTPS, HTTP/2 and
// tunnels run on libcurl's multi interface, every curl call on one strand of
// the io_context given here. Cancelling an awaiting operation (cancellation
// slot, terminal) aborts its request. The client must outlive its responses
// and be destroyed before the io_contexts it served.
class HttpClient {
 public:
  HttpClient(boost::asio::io_context& io, TransportSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and completes when the response head has arrived; the
  // body is then read from the response. No redirect is followed.
  boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request);

  const TransportSettings& settings() const;

 private:
  boost::asio::awaitable<Result<HttpResponse>> sendOn(HttpRequest request, UrlParts target,
                                                      std::string proxy);
  boost::asio::awaitable<Result<HttpResponse>> sendProxiedChecked(HttpRequest request,
                                                                  UrlParts target,
                                                                  std::string proxy);

  // Declared first, destroyed last: the built-in engine reads its settings.
  std::unique_ptr<detail::CurlEngine> curl_;
  std::unique_ptr<detail::PlainEngine> plain_;
};

}  // namespace tessaline::net
