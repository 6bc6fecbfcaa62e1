#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "relay/target.hpp"

namespace tessaline {

// "redirect blocked": wrapped by every refusal of the redirect policy.
extern const Error errRedirectBlocked;

// At most this many redirects are followed for one relayed request.
inline constexpr std::size_t kMaxRelayRedirects = 5;

// One redirect about to be followed. URLs are absolute, as the client
// resolved them.
struct RedirectStep {
  std::string_view next;         // where the redirect leads
  std::string_view first;        // the relayed request's own URL
  std::string_view previous;     // the request that was answered with the redirect
  std::size_t requestsMade = 0;  // requests made so far, the first included
};

// What the policy reads of the relay settings.
struct RedirectSettings {
  RelayMode mode = RelayMode::Passthrough;
  std::span<const std::string> allowedHosts;  // relay.allowed_hosts, for mode parameter
};

// Whether the redirect may be followed (relay.follow_redirects on). It is
// refused, with an error wrapping errRedirectBlocked, after five redirects,
// for a scheme other than http and https, from https to http, and when it
// leaves the permitted hosts: in mode parameter those of relay.allowed_hosts,
// in the other modes the first request's host and port (letter case
// ignored). The destination address is then still checked by the address
// guard when the connection is made.
//
// Carrying the headers over, and dropping the credential headers when the
// new host is neither the first host nor below it, is the client's part of
// following a redirect (net::redirectRequest), not a decision made here.
Status relayRedirectPolicy(const RedirectSettings& settings, const RedirectStep& step);

}  // namespace tessaline
