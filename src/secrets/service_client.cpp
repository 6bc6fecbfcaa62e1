/*
 * Sends requests to secrets services with retries, and builds the trust roots those services are
 * checked against. call runs up to maxAttempts attempts, waits by the policy's backoff between
 * them, and keeps only the latest outcome. Each attempt works on a copy of the request with a
 * fresh deadline. serviceTrustedRoots gathers PEM certificates from the SSL_CERT_FILE file and the
 * SSL_CERT_DIR folders and hands them to net::trustedRootsWith. headerValue reads one header of a
 * finished answer.
 */
#include "secrets/service_client.hpp"

#include <filesystem>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/file_read.hpp"
#include "client/client_errors.hpp"

namespace tessaline {

namespace asio = boost::asio;

ServiceClient::ServiceClient(asio::io_context& io, net::TransportSettings settings)
    : http_(io, std::move(settings)) {}

asio::awaitable<Result<ServiceResponse>> ServiceClient::call(net::HttpRequest request,
                                                             const RetryPolicy& policy) {
  // A policy of zero or fewer attempts still makes one, so last is overwritten before it is
  // returned.
  const int attempts = policy.maxAttempts < 1 ? 1 : policy.maxAttempts;
  Result<ServiceResponse> last = fail("no attempt made");
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1 && policy.backoff) {
      asio::steady_timer timer(co_await asio::this_coro::executor, policy.backoff(attempt - 1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Each attempt sends its own copy because the request is moved into send. Its deadline is
    // counted from now, so the backoff wait before it does not eat into its time.
    net::HttpRequest copy = request;
    copy.deadline = std::chrono::steady_clock::now() + policy.attemptTimeout;
    auto response = co_await http_.send(std::move(copy));
    if (!response) {
      last = fail(response.error());
      // A TLS failure is not retried; its error stays as the result.
      if (is(response.error(), net::errTLSFailure)) break;
      continue;
    }
    auto body = co_await response->readAll(kMaxServiceAnswerBytes);
    if (!body) {
      last = fail(body.error());
      if (is(body.error(), net::errResponseBodyTooLarge)) break;
      continue;
    }
    last = ServiceResponse{response->status(), response->headers(), std::move(*body)};
    // An answer with any status ends the loop unless retryAnswer asks for another try. After the
    // last attempt, that retried answer itself is returned.
    if (!policy.retryAnswer || !policy.retryAnswer(*last)) break;
  }
  co_return last;
}

namespace {

constexpr std::size_t kMaxCertificateFiles = 10'000;
constexpr std::uintmax_t kMaxCertificateFileBytes = 1024 * 1024;

void appendCertificates(std::string& out, const std::string& path) {
  auto data = readWholeFile(path);
  // Unreadable files and files with no PEM certificate header add nothing.
  if (!data || data->find("-----BEGIN CERTIFICATE-----") == std::string::npos) return;
  out.append(*data);
  // The newline keeps the next file's BEGIN line from joining this file's last line.
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
}

}  // namespace

std::shared_ptr<const std::string> serviceTrustedRoots(const EnvGetter& getenv) {
  std::string file = envOrEmpty(getenv, "SSL_CERT_FILE");
  std::string dirs = envOrEmpty(getenv, "SSL_CERT_DIR");
  if (file.empty() && dirs.empty()) return nullptr;
  std::string extra;
  if (!file.empty()) appendCertificates(extra, file);
  std::size_t files = 0;
  std::size_t start = 0;
  // Walks the colon-separated list. Setting start past the end marks the last entry as taken, and
  // empty entries, such as the middle one in "a::b", are skipped.
  while (start <= dirs.size() && !dirs.empty()) {
    std::size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
    start = colon == std::string::npos ? dirs.size() + 1 : colon + 1;
    if (dir.empty()) continue;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // The count spans all folders, so once 10,000 entries have been seen, each later folder
      // stops at its first entry.
      if (++files > kMaxCertificateFiles) break;
      std::error_code sizeEc;
      if (!it->is_regular_file(sizeEc) || it->file_size(sizeEc) > kMaxCertificateFileBytes) {
        continue;
      }
      appendCertificates(extra, it->path().string());
    }
  }
  return std::make_shared<const std::string>(net::trustedRootsWith(extra));
}

std::string headerValue(const ServiceResponse& response, std::string_view name) {
  auto v = net::findHeader(response.headers, name);
  return v ? std::string(*v) : std::string();
}

}  // namespace tessaline
