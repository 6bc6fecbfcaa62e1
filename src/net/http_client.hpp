#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/client_errors.hpp"
#include "net/proxy_selector.hpp"

namespace boost::asio {
class io_context;
}

namespace tessaline::net {

namespace detail {
class Engine;
class PlainEngine;
class BodyPipe;
class ResponseBody;
}  // namespace detail

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using HeaderList = std::vector<Header>;

// The first value of a header, the name compared without regard to case.
std::optional<std::string_view> findHeader(const HeaderList& headers, std::string_view name);

// The sending side of a streamed request body. Copies share one stream; the
// request holds one copy and the producer another. Safe to use from any thread.
class RequestBodyStream {
 public:
  RequestBodyStream();

  // Queues a chunk. Completes once the chunk is queued, which waits while the
  // previous chunk has not yet been handed to the connection, so at most two
  // chunks are held. Fails with errRequestBodyClosed (or the request's
  // failure) once the request has ended.
  boost::asio::awaitable<Status> write(std::string chunk);
  // Ends the body after the queued chunks.
  void finish();
  // Abandons the body: the request fails with this error.
  void fail(Error why);

 private:
  friend class detail::Engine;
  friend class detail::PlainEngine;
  std::shared_ptr<detail::BodyPipe> pipe_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order. Content-Length and Transfer-Encoding are the client's
  // business and are ignored here; an empty value sends an empty header.
  HeaderList headers;
  // A body known in full; it is sent again after a 307 or 308 redirect
  // unless it was read ahead from a caller's stream (`bodyOnce`), which a
  // redirect does not replay, as with the stream itself.
  std::optional<std::string> body;
  bool bodyOnce = false;
  // Or a body pushed later by the caller (chunked unless bodyLength is given).
  std::optional<RequestBodyStream> bodyStream;
  std::optional<std::uint64_t> bodyLength;
  // The whole exchange (connect, send, receive the head and the body) must end
  // by then; no limit when unset.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  bool hasBody() const { return body.has_value() || bodyStream.has_value(); }
};

struct ResponseHead {
  int status = 0;
  std::string reason;       // "OK"; empty over HTTP/2
  std::string httpVersion;  // "1.1", "2"
  HeaderList headers;       // in arrival order, names in canonical form
  std::string url;          // the URL that answered
  std::string proxy;        // the proxy the request went through; empty when direct
};

// The numeric destination of a connection the client is about to open.
struct DialTarget {
  std::string address;  // canonical text, "10.0.0.5", "fe80::1"
  std::uint16_t port = 0;
  bool toProxy = false;  // the connection goes to the proxy chosen for the request
};
// Refuses a destination by returning an error; the request then fails with an
// error wrapping both errDialBlocked and the guard's error. Through a proxy it
// is asked about the proxy (toProxy) when dialing, and before that about every
// address of the request's own host, which the proxy will connect to.
using DialGuard = std::function<Status(const DialTarget&)>;

// Settings of one transport: one connection pool and its fixed behaviour.
struct TransportSettings {
  std::chrono::milliseconds connectTimeout{10'000};  // TCP connect and TLS handshake
  std::chrono::seconds keepAlive{30};
  std::chrono::seconds idleConnectionLifetime{90};
  long maxIdleConnections = 100;
  long maxIdleConnectionsPerHost = 20;  // kept by the built-in HTTP/1.1 engine
  std::chrono::milliseconds expectContinueTimeout{1'000};
  bool http2 = true;  // offered over TLS through ALPN
  // Trusted roots as one PEM blob; unset: the system's roots. Build it with
  // trustedRootsWith() so that the system's roots stay in.
  std::shared_ptr<const std::string> trustedRoots;
  ProxySelector proxies;
  DialGuard dialGuard;
  // Plain http:// requests, direct or through an http:// proxy, go over the
  // built-in HTTP/1.1 engine; everything else through libcurl. False sends
  // everything through libcurl.
  bool builtinHttp1 = true;
};

// The system's trusted roots (PEM) followed by `extraPem`. When the system's
// bundle cannot be read, just `extraPem`.
std::string trustedRootsWith(std::string_view extraPem);

class HttpResponse;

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
  boost::asio::awaitable<Result<HttpResponse>> sendThroughCurl(HttpRequest request, UrlParts target,
                                                               std::string proxy);

  std::shared_ptr<detail::Engine> engine_;
  std::unique_ptr<detail::PlainEngine> plain_;
};

class HttpResponse {
 public:
  // Made by the engines.
  HttpResponse(std::shared_ptr<detail::ResponseBody> body, ResponseHead head);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();  // aborts the transfer when the body was not read to its end

  const ResponseHead& head() const { return head_; }
  int status() const { return head_.status; }
  const HeaderList& headers() const { return head_.headers; }

  // The next chunk of the body; an empty chunk at its end. Data is taken from
  // the connection only as chunks are read, so memory stays bounded.
  boost::asio::awaitable<Result<std::string>> read();
  // The same into `out`, reusing its storage where the engine can: for
  // copying a body through one buffer.
  boost::asio::awaitable<Status> readInto(std::string& out);
  // The same without suspending, when the next chunk (or the end) is already
  // there; nullopt when readInto has to wait for it.
  std::optional<Status> tryReadInto(std::string& out);
  // True once every byte of the body has been read: the next read returns
  // the empty end at once.
  bool bodyComplete() const;
  // True when more of the body is likely there already, so that a read now
  // would not wait: a hint for gathering it into one write.
  bool moreAtHand() const;
  // The rest of the body; fails with errResponseBodyTooLarge beyond `limit`.
  boost::asio::awaitable<Result<std::string>> readAll(std::size_t limit);
  // Aborts the transfer; a pending or later read fails with errClientCancelled.
  void cancel();

 private:
  std::shared_ptr<detail::ResponseBody> body_;
  ResponseHead head_;
};

}  // namespace tessaline::net
