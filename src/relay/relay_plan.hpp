#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>

#include "base/ip_prefix.hpp"
#include "config/config.hpp"
#include "relay/relay_body.hpp"
#include "relay/relay_template.hpp"
#include "relay/target.hpp"

namespace tessaline {

// relay.method as requests use it.
struct PlannedMethod {
  bool inherit = false;       // "INHERIT": the caller's method, in upper case
  std::string fixed = "GET";  // otherwise, trimmed and in upper case
  bool refused = false;       // a method never relayed (TRACE, CONNECT)
  bool sendable = true;       // a token: a request line can carry it
};

// A configured header in the order it is sent, under its canonical name.
struct PlannedHeader {
  static constexpr std::size_t kBodyType = static_cast<std::size_t>(-1);
  std::string name;
  // Index of its value in HeaderPlan::values; kBodyType for the Content-Type
  // the request's body format sets.
  std::size_t value = 0;
};

// relay.headers and the forwarding settings, ordered and deduplicated once.
// The result is what upstreamHeaders() gives for the same settings.
struct HeaderPlan {
  // relay.headers in ascending name order, names as written.
  std::vector<std::string> names;
  std::vector<RelayTemplate> values;
  // What is sent without and with a Content-Type set by the body format: one
  // line per canonical name, the last configured value of it, client-written
  // names left out.
  std::vector<PlannedHeader> plain;
  std::vector<PlannedHeader> withBodyType;
  // relay.headers has the key "Content-Type" exactly as written: the caller's
  // own Content-Type then never replaces it.
  bool namesContentType = false;
  bool pushHeaders = false;  // relay.pushheaders
  std::vector<std::string> forward;
  std::vector<std::string> strip;
  // X-Request-ID is added: neither configured nor stripped.
  bool addsRequestID = true;
};

// relay.parameters with their templates; filled in once when none holds a
// placeholder.
struct ParameterPlan {
  std::vector<std::pair<std::string, RelayTemplate>> templates;
  std::optional<RelayParameters> constant;
};

// The relay settings of one configuration load, compiled for requests: the
// mode, the method, the parsed relay URL, the defaults applied and the
// templates and header policy prepared, so that a request parses and
// normalises nothing of the configuration.
struct RelayPlan {
  RelayMode mode = RelayMode::Passthrough;
  std::string modeName;  // relay.mode as normalised, for the log
  PlannedMethod method;
  std::string apiKey;      // empty: none required
  std::string fixedToken;  // relay.fixedtoken; empty: tokens come from the store
  std::string urlParam = "external_url";
  std::vector<std::string> allowedHosts;
  std::vector<IPPrefix> allowedNets;
  bool followRedirects = false;
  // relay.url; parsed here when it holds no placeholder, with the refusal a
  // request answers when it cannot be used.
  RelayTemplate url;
  std::optional<std::expected<boost::urls::url, TargetError>> parsedURL;
  RelayTemplate data;
  HeaderPlan headers;
  ParameterPlan parameters;
  std::int64_t bodyLimit = 0;  // bytes
  std::chrono::nanoseconds timeout{};

  TargetSettings targetSettings() const { return {mode, urlParam, allowedHosts}; }
};

// Compiles a configuration's relay settings. Values the load already
// normalised are taken as they are; anything that can only fail per request
// (a relay URL that does not parse) is kept to be answered per request as
// before.
std::shared_ptr<const RelayPlan> compileRelayPlan(const Config& config);

// Attaches the compiled plan to a loaded, resolved configuration.
void attachRelayPlan(Config& config);

}  // namespace tessaline
