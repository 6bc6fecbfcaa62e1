#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/http_client.hpp"
#include "secrets/env_secrets.hpp"

namespace boost::asio {
class io_context;
}

namespace tessaline {

// A whole answer of a secrets service.
struct ServiceResponse {
  int status = 0;
  net::HeaderList headers;
  std::string body;
};

// How one logical call is tried: each attempt has its own deadline, so a
// service that never answers costs at most maxAttempts * attemptTimeout plus
// the waits between attempts.
struct RetryPolicy {
  int maxAttempts = 3;
  std::chrono::milliseconds attemptTimeout{30'000};
  // Whether an answer is worth another attempt (server errors, throttling).
  std::function<bool(const ServiceResponse&)> retryAnswer;
  // The wait before retry n (1 for the first retry).
  std::function<std::chrono::milliseconds(int retry)> backoff;
};

// The largest answer read from a secrets service.
inline constexpr std::size_t kMaxServiceAnswerBytes = 4 * 1024 * 1024;

// The outbound client of the secrets back-ends: its own connection settings,
// apart from the relay's transport and from ca_file.
class ServiceClient {
 public:
  ServiceClient(boost::asio::io_context& io, net::TransportSettings settings);

  // Sends the request, trying again by the policy; the answer of the last
  // attempt, or the failure of the last attempt that got none. Failures of
  // certificate checks and oversized answers are not retried.
  boost::asio::awaitable<Result<ServiceResponse>> call(net::HttpRequest request,
                                                       const RetryPolicy& policy);

 private:
  net::HttpClient http_;
};

// The roots the back-ends trust: the system's plus the certificates of
// SSL_CERT_FILE and of the folders in SSL_CERT_DIR (colon-separated); null
// when neither is set, which leaves the system's roots alone. Unreadable
// files are skipped, as the TLS library does.
std::shared_ptr<const std::string> serviceTrustedRoots(const EnvGetter& getenv);

// The first value of a header of the answer, empty when absent.
std::string headerValue(const ServiceResponse& response, std::string_view name);

}  // namespace tessaline
