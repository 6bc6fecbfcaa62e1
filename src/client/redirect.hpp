#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "client/http_client.hpp"

namespace tessaline::net {

// A request already made in a redirect chain.
struct RedirectHop {
  std::string method;
  std::string url;
};

// Decides whether the next request of a chain may be made; `via` holds the
// requests made so far, oldest first. An error stops the chain.
using RedirectCheck =
    std::function<Status(const HttpRequest& next, std::span<const RedirectHop> via)>;

// The common limit: at most 10 redirects ("stopped after 10 redirects").
Status defaultRedirectCheck(const HttpRequest& next, std::span<const RedirectHop> via);

// The request that follows `response` to `previous` by the usual client rules,
// or nullopt when the response is final (not 301, 302, 303, 307 or 308; no
// Location; or a 307/308 whose streamed body cannot be sent again):
// - 301, 302, 303: methods other than GET and HEAD become GET without body;
// - 307, 308: method and body stay;
// - Location is resolved against the previous URL;
// - Authorization, Www-Authenticate, Cookie, Cookie2 and Proxy-Authorization
//   are dropped when the new host is neither the host of `firstUrl` nor one of
//   its subdomains.
Result<std::optional<HttpRequest>> redirectRequest(const HttpRequest& previous,
                                                   const ResponseHead& response,
                                                   std::string_view firstUrl);

// Sends the request and follows redirects, each one allowed by `check`
// (defaultRedirectCheck when empty). The request's deadline covers every hop.
boost::asio::awaitable<Result<HttpResponse>> sendFollowingRedirects(HttpClient& client,
                                                                    HttpRequest request,
                                                                    RedirectCheck check = {});

}  // namespace tessaline::net
