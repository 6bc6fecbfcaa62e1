#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "http/header.hpp"

namespace tessaline {

// Header lists keep the order of the lines; names compare in canonical form
// (letter case ignored for well-formed names), and names the relay writes are
// canonical ("X-Api-Key", "Te").

// True when the two names have the same canonical form.
bool sameHeaderName(std::string_view a, std::string_view b);

// The first value of the header; nullopt when there is none.
std::optional<std::string_view> headerValue(const net::HeaderList& headers, std::string_view name);

// Replaces every line of the header by one line with the canonical name.
void setHeader(net::HeaderList& headers, std::string_view name, std::string value);

// Removes every line of the header.
void deleteHeader(net::HeaderList& headers, std::string_view name);

// Removes the headers that belong to one connection: those named in the
// values of "Connection" (split at ",", trimmed, empty parts ignored), then
// Connection, Keep-Alive, Proxy-Authenticate, Proxy-Authorization,
// Proxy-Connection, TE, Trailer, Transfer-Encoding and Upgrade.
void removeHopByHop(net::HeaderList& headers);

// The same decision for one name at a time, over any list of fields: built
// from the values of the message's Connection lines.
class HopByHopFilter {
 public:
  explicit HopByHopFilter(std::span<const std::string_view> connectionValues);
  bool drops(std::string_view name) const;

 private:
  // Listed names: compared one by one while few, through a set of canonical
  // names once a message lists many.
  std::vector<std::string_view> listed_;
  std::unordered_set<std::string> listedSet_;
};

// Which incoming headers travel upstream (relay.forward_headers and
// relay.strip_headers, names as configured). The views point into the
// configuration record the request holds.
struct HeaderForwarding {
  // When not empty, only these are forwarded, and Authorization and Cookie
  // are no longer withheld.
  std::span<const std::string> forward;
  // Never forwarded, even when also listed in `forward`.
  std::span<const std::string> strip;
};

// Adds the incoming headers that the policy forwards to `upstream`: never the
// hop-by-hop ones, X-Api-Key, Host or Content-Length (the client writes those
// two from the target URL and the body); a name that `upstream` already carries with
// a non-empty value keeps its own values. Names of `forward` and `strip` are
// canonicalised but not trimmed.
void pushIncomingHeaders(net::HeaderList& upstream, std::span<const net::HeaderView> incoming,
                         const HeaderForwarding& forwarding);

// True when some element of `list`, without surrounding white space, equals
// `name` ignoring letter case.
bool containsFold(std::span<const std::string> list, std::string_view name);

// Host, Content-Length, Transfer-Encoding, Trailer and Expect: headers the
// client writes itself, never taken from the configuration or the caller.
bool clientWrittenHeader(std::string_view name);

// Everything that decides the upstream request's headers.
struct UpstreamHeaderSettings {
  // relay.headers with their values' placeholders replaced (and the
  // Content-Type the body format sets), names as configured.
  const std::map<std::string, std::string>* configured = nullptr;
  bool pushHeaders = false;  // relay.pushheaders
  HeaderForwarding forwarding;
};

// The upstream request's headers in their order: the configured ones (one
// value each, canonical names; Host, Content-Length, Transfer-Encoding and
// Trailer are left to the client), then, with pushHeaders, the forwarded
// incoming ones, then "X-Request-ID" with `requestID` unless the configured
// headers name it (any letter case) or relay.strip_headers lists it.
net::HeaderList upstreamHeaders(const UpstreamHeaderSettings& settings,
                                std::span<const net::HeaderView> incoming,
                                std::string_view requestID);

}  // namespace tessaline
