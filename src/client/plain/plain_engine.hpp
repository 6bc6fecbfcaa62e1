#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "client/proxy_selector.hpp"
#include "client/request.hpp"
#include "client/response.hpp"
#include "client/transport_settings.hpp"

namespace tessaline::net::detail {

class IdlePool;

// HTTP/1.1 over plain TCP on the server's own codec: requests to http://
// targets, directly or through an http:// proxy in absolute form. Each
// exchange runs on the executor of the coroutine that sends it.
class PlainEngine {
 public:
  explicit PlainEngine(const TransportSettings& settings);
  ~PlainEngine();
  PlainEngine(const PlainEngine&) = delete;
  PlainEngine& operator=(const PlainEngine&) = delete;

  // Whether a request to `target` through `proxy` (empty: direct) is one
  // this engine sends.
  static bool carries(const UrlParts& target, const std::string& proxy);

  // Sends a checked request; completes once the response head has arrived.
  boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request, UrlParts target,
                                                    std::string proxy);

 private:
  const TransportSettings& settings_;
  std::shared_ptr<IdlePool> pool_;
};

}  // namespace tessaline::net::detail
