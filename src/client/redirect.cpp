/*
 * Follows HTTP redirects. redirectRequest decides from a response head whether and how to build
 * the next request. sendFollowingRedirects loops: it sends, checks each new hop against a
 * RedirectCheck (by default a cap of ten), and reads a little of each redirect's body before
 * moving on. Location values are resolved against the previous URL with libcurl's URL API.
 * Credential headers are carried only while the destination stays on the first URL's host or its
 * subdomains.
 */
#include "client/redirect.hpp"

#include <curl/curl.h>

#include "client/curl/curl_api.hpp"

#include <array>
#include <vector>

#include "base/text.hpp"
#include "client/proxy_selector.hpp"

namespace tessaline::net {
namespace {

constexpr std::size_t kMaxRedirects = 10;
// What is read of a redirect's own body so that its connection can be reused.
constexpr std::size_t kRedirectBodyDrain = 2 * 1024;

Result<std::string> resolveReference(const std::string& base, std::string_view reference) {
  CURLU* u = curlApi().url();
  if (u == nullptr) return fail("out of memory");
  std::string ref(reference);
  CURLUcode rc = curlApi().url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) {
    rc = curlApi().url_set(u, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME);
  }
  char* out = nullptr;
  if (rc == CURLUE_OK) rc = curlApi().url_get(u, CURLUPART_URL, &out, 0);
  curlApi().url_cleanup(u);
  if (rc != CURLUE_OK) {
    return fail("failed to parse Location header " + quote(reference) + ": " +
                curlApi().url_strerror(rc));
  }
  std::string resolved(out);
  curlApi().free(out);
  return resolved;
}

// True for the same host or for one ending in ".parent". A host containing ':' or '%' matches only
// exactly. "api.example.com" under "example.com" is true; "badexample.com" is false, since the
// byte before the suffix is not a dot.
bool isDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  if (sub.find_first_of(":%") != std::string_view::npos) return false;
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

bool isCredentialHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kNames = {
      "Authorization", "Www-Authenticate", "Cookie", "Cookie2", "Proxy-Authorization"};
  for (std::string_view n : kNames) {
    if (equalFoldAscii(name, n)) return true;
  }
  return false;
}

}  // namespace

Status defaultRedirectCheck(const HttpRequest&, std::span<const RedirectHop> via) {
  // via counts every request already sent, the first included, so the chain stops at the tenth
  // redirect response.
  if (via.size() >= kMaxRedirects) {
    return fail("stopped after " + std::to_string(kMaxRedirects) + " redirects");
  }
  return {};
}

Result<std::optional<HttpRequest>> redirectRequest(const HttpRequest& previous,
                                                   const ResponseHead& response,
                                                   std::string_view firstUrl) {
  int status = response.status;
  // 307 and 308 resend the method and body, while 301, 302 and 303 turn anything but GET and HEAD
  // into a GET with no body. A streamed or one-shot body cannot be sent twice, so such a request
  // is not followed, and the redirect response itself is returned.
  bool keepsBody = status == 307 || status == 308;
  if (!keepsBody && status != 301 && status != 302 && status != 303) return std::nullopt;
  if (keepsBody && (previous.bodyStream || previous.bodyOnce)) return std::nullopt;
  auto location = findHeader(response.headers, "Location");
  if (!location || location->empty()) return std::nullopt;
  auto target = resolveReference(previous.url, *location);
  if (!target) return fail(target.error());

  HttpRequest next;
  next.url = std::move(*target);
  next.deadline = previous.deadline;
  if (keepsBody) {
    next.method = previous.method;
    next.body = previous.body;
  } else {
    next.method = previous.method == "GET" || previous.method == "HEAD" ? previous.method : "GET";
  }

  auto first = splitUrl(firstUrl);
  auto dest = splitUrl(next.url);
  // Credentials are judged against the first URL, not the previous hop; if either URL fails to
  // split, the hop counts as cross-domain and credentials are dropped.
  bool sameDomain = first && dest && isDomainOrSubdomain(dest->host, first->host);
  for (const Header& h : previous.headers) {
    if (!sameDomain && isCredentialHeader(h.name)) continue;
    next.headers.push_back(h);
  }
  return std::optional<HttpRequest>(std::move(next));
}

boost::asio::awaitable<Result<HttpResponse>> sendFollowingRedirects(HttpClient& client,
                                                                    HttpRequest request,
                                                                    RedirectCheck check) {
  if (!check) check = defaultRedirectCheck;
  const std::string firstUrl = request.url;
  std::vector<RedirectHop> via;
  for (;;) {
    via.push_back(RedirectHop{request.method, request.url});
    // The request is kept for building the next hop.
    auto response = co_await client.send(request);
    if (!response) co_return fail(response.error());
    auto next = redirectRequest(request, response->head(), firstUrl);
    if (!next) co_return fail(next.error());
    if (!*next) co_return std::move(*response);
    if (auto allowed = check(**next, via); !allowed) co_return fail(allowed.error());
    (void)co_await response->readAll(kRedirectBodyDrain);
    request = std::move(**next);
  }
}

}  // namespace tessaline::net
