/*
 * Decides whether the relay's HTTP client may follow a redirect, checking in order the redirect
 * count, the scheme, an https-to-http downgrade and the permitted host. Each refusal is an Error
 * whose message prefixes the reason with errRedirectBlocked's text and which wraps
 * errRedirectBlocked.
 */
#include "relay/redirect_policy.hpp"

#include <fmt/format.h>

#include "base/loose_url.hpp"
#include "base/text.hpp"

namespace tessaline {

const Error errRedirectBlocked("redirect blocked");

namespace {

std::unexpected<Error> blocked(std::string_view why) {
  return fail(Error(fmt::format("{}: {}", errRedirectBlocked.message(), why), errRedirectBlocked));
}

}  // namespace

Status relayRedirectPolicy(const RedirectSettings& settings, const RedirectStep& step) {
  // requestsMade counts the first request, so with a limit of 5 the value 6, reached after five
  // redirects, refuses the sixth.
  if (step.requestsMade > kMaxRelayRedirects) {
    return blocked(fmt::format("stopped after {} redirects", kMaxRelayRedirects));
  }
  auto next = parseLooseURL(step.next);
  if (!next) return blocked(next.error().message());
  const std::string scheme = toLowerAscii(next->scheme());
  if (scheme != "http" && scheme != "https") {
    return blocked("unsupported scheme " + quote(next->scheme()));
  }
  const std::string_view nextHost = next->encoded_host_and_port();
  auto previous = parseLooseURL(step.previous);
  // An unparsable previous URL skips the downgrade check.
  if (previous && scheme == "http" && equalFoldAscii(previous->scheme(), "https")) {
    return blocked(fmt::format("https to http downgrade to {}", nextHost));
  }
  if (settings.mode == RelayMode::Parameter) {
    if (!matchAllowedHost(*next, settings.allowedHosts)) {
      return blocked("host " + quote(nextHost) + " is not in relay.allowed_hosts");
    }
    // Parameter mode compares only with relay.allowed_hosts, never with the first host.
    return {};
  }
  auto first = parseLooseURL(step.first);
  const std::string_view firstHost =
      first ? std::string_view(first->encoded_host_and_port()) : std::string_view();
  if (!equalFoldAscii(nextHost, firstHost)) {
    return blocked("host " + quote(nextHost) + " differs from the relay target " +
                   quote(firstHost));
  }
  return {};
}

}  // namespace tessaline
