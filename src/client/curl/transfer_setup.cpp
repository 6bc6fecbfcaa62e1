/*
 * Builds a Transfer and configures its easy handle. prepare creates the Transfer and its header
 * list, then the easy handle, then applies the option groups in order: callbacks, connection,
 * compression, method and body, and deadline. Every buffer handed to curl is a Transfer member, so
 * it lives as long as the handle: the header list, fixedBody, method, url and errorBuffer.
 */
#include "client/curl/multi.hpp"
#include "client/request_rules.hpp"

namespace tessaline::net::detail {

namespace {

// The caller's fields in order, without the framing curl does itself, plus
// empty lines that keep curl from adding fields of its own.
curl_slist* headerLines(const HttpRequest& request) {
  bool hasAccept = false;
  bool hasExpect = false;
  bool hasContentType = false;
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    // On allocation failure the partial list is freed before bad_alloc is thrown.
    curl_slist* next = curlApi().slist_append(list, line.c_str());
    if (next == nullptr) {
      curlApi().slist_free_all(list);
      throw std::bad_alloc();
    }
    list = next;
  };
  for (const Header& h : request.headers) {
    // Framing fields are left to curl.
    if (isFramingField(h.name)) continue;
    hasAccept = hasAccept || equalFoldAscii(h.name, "Accept");
    hasExpect = hasExpect || equalFoldAscii(h.name, "Expect");
    hasContentType = hasContentType || equalFoldAscii(h.name, "Content-Type");
    // In curl, "Name;" sends a field with an empty value, while "Name:" alone would remove the
    // field.
    append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // These blank fields suppress the defaults curl would add for Accept, Expect and Content-Type.
  if (!hasAccept) append("Accept:");
  if (!hasExpect) append("Expect:");
  if (!hasContentType) append("Content-Type:");
  return list;
}

void setCallbacks(CURL* easy, Transfer* t, Engine* engine) {
  // processDone reads this pointer back to find the transfer.
  curlApi().easy_setopt(easy, CURLOPT_PRIVATE, t);
  curlApi().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Larger receive writes than curl's 16 KiB default: fewer callbacks and
  // hand-overs per streamed body.
  curlApi().easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curlApi().easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errorBuffer.data());
  // Only http and https may be used.
  curlApi().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps dot segments in the path unchanged.
  curlApi().easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  // No redirect is followed.
  curlApi().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curlApi().easy_setopt(easy, CURLOPT_HTTPHEADER, t->headerList);
  // Keeps the request's fields out of a proxy CONNECT.
  curlApi().easy_setopt(easy, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  curlApi().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curlApi().easy_setopt(easy, CURLOPT_HEADERDATA, t);
  curlApi().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curlApi().easy_setopt(easy, CURLOPT_WRITEDATA, t);
  curlApi().easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Engine::onOpenSocket);
  // The open callback needs the transfer for the dial guard and guardError.
  curlApi().easy_setopt(easy, CURLOPT_OPENSOCKETDATA, t);
  curlApi().easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Engine::onCloseSocket);
  curlApi().easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, engine);
}

// The transport's connection settings, and the proxy chosen for the request
// (curl's own environment rules stay out).
void setConnection(CURL* easy, const TransportSettings& settings, const Transfer& t,
                   const UrlParts& target) {
  auto count = [](auto d) { return static_cast<long>(d.count()); };
  curlApi().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, count(settings.connectTimeout));
  curlApi().easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  // The keep-alive idle time and the probe interval both use keepAlive.
  curlApi().easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, count(settings.keepAlive));
  curlApi().easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, count(settings.keepAlive));
  curlApi().easy_setopt(easy, CURLOPT_MAXAGE_CONN, count(settings.idleConnectionLifetime));
  curlApi().easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, count(settings.expectContinueTimeout));
  curlApi().easy_setopt(easy, CURLOPT_HTTP_VERSION,
                        settings.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  // TLS 1.2 is the minimum, both to the server and to a proxy.
  curlApi().easy_setopt(easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curlApi().easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  if (settings.trustedRoots) {
    curl_blob blob{};
    blob.data = const_cast<char*>(settings.trustedRoots->data());
    blob.len = settings.trustedRoots->size();
    // NOCOPY makes curl use the settings' buffer in place, so trustedRoots must stay unchanged
    // while the handle exists.
    blob.flags = CURL_BLOB_NOCOPY;
    curlApi().easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    curlApi().easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }
  // An empty string means no proxy.
  curlApi().easy_setopt(easy, CURLOPT_PROXY, t.proxy.c_str());
  curlApi().easy_setopt(easy, CURLOPT_NOPROXY, "");
  if (!t.proxy.empty()) {
    // Keeps the proxy's CONNECT response out of onHeader.
    curlApi().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // HTTPS is tunnelled through the proxy.
    if (target.scheme == "https") curlApi().easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
  }
}

void setStreamedBody(CURL* easy, const std::shared_ptr<Transfer>& t, const HttpRequest& request) {
  t->pipe = request.bodyStream->pipe();
  curlApi().easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::onRead);
  curlApi().easy_setopt(easy, CURLOPT_READDATA, t.get());
  // -1 marks an unknown length.
  curl_off_t size = request.bodyLength ? static_cast<curl_off_t>(*request.bodyLength) : -1;
  curlApi().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
  std::weak_ptr<Transfer> weak = t;
  Strand strand = t->engine->strand;
  // The pipe calls this when data arrives. The callback holds the transfer only weakly and posts
  // resumeSending to the strand.
  t->pipe->attach([weak, strand] {
    asio::post(strand, [weak] {
      if (auto self = weak.lock()) self->resumeSending();
    });
  });
}

void setMethodAndBody(CURL* easy, const std::shared_ptr<Transfer>& t, HttpRequest& request,
                      const RequestShape& shape) {
  if (shape.isHead && !request.hasBody()) {
    // HEAD without a body asks for the head only.
    curlApi().easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (shape.bodyExpected) {
    curlApi().easy_setopt(easy, CURLOPT_POST, 1L);
    if (request.bodyStream) {
      setStreamedBody(easy, t, request);
    } else {
      // Owned by the transfer, so the POSTFIELDS pointer stays valid.
      t->fixedBody = std::move(request.body).value_or(std::string());
      curlApi().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                            static_cast<curl_off_t>(t->fixedBody.size()));
      curlApi().easy_setopt(easy, CURLOPT_POSTFIELDS, t->fixedBody.data());
    }
    if (request.method != "POST") {
      // Sends POST's body handling under the request's own method.
      curlApi().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t->method.c_str());
    }
  } else if (request.method == "GET") {
    curlApi().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    // Any other method without a body.
    curlApi().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t->method.c_str());
  }
}

}  // namespace

Result<std::shared_ptr<Transfer>> Engine::prepare(HttpRequest request, const UrlParts& target,
                                                  std::string proxy) {
  auto t = std::make_shared<Transfer>(shared_from_this());
  t->method = request.method;
  t->url = request.url;
  t->proxy = std::move(proxy);
  t->headerList = headerLines(request);
  CURL* easy = curlApi().easy_init();
  // Fails before the Transfer is returned.
  if (easy == nullptr) return fail("curl_easy_init failed");
  t->easy = easy;
  setCallbacks(easy, t.get(), this);
  if (curlApi().easy_setopt(easy, CURLOPT_URL, t->url.c_str()) != CURLE_OK) {
    return fail("invalid URL " + quote(request.url));
  }
  setConnection(easy, settings, *t, target);
  const RequestShape shape = shapeOf(request);
  if (shape.addGzip) {
    t->addedGzip = true;
    curlApi().easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curlApi().easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  setMethodAndBody(easy, t, request, shape);
  if (request.deadline) {
    // At least 1 ms: 0 would mean no limit at all.
    auto left = std::max(std::chrono::milliseconds(1),
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             *request.deadline - std::chrono::steady_clock::now()));
    curlApi().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  return t;
}

}  // namespace tessaline::net::detail
