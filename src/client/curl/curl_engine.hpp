#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "client/proxy_selector.hpp"
#include "client/request.hpp"
#include "client/response.hpp"
#include "client/transport_settings.hpp"

namespace boost::asio {
class io_context;
}

namespace tessaline::net::detail {

class Engine;

// HTTPS, HTTP/2 and tunnels on libcurl's multi interface, every curl call on
// one strand of the io_context given here. Cancelling an awaiting operation
// aborts its transfer.
class CurlEngine {
 public:
  CurlEngine(boost::asio::io_context& io, TransportSettings settings);
  ~CurlEngine();
  CurlEngine(const CurlEngine&) = delete;
  CurlEngine& operator=(const CurlEngine&) = delete;

  // The transport's settings, kept as long as a transfer runs.
  const TransportSettings& settings() const;

  // Sends a checked request; completes once the response head has arrived.
  boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request, UrlParts target,
                                                    std::string proxy);

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace tessaline::net::detail
