#pragma once

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace tessaline {

// How the upstream URL of a relayed request is chosen (relay.mode).
enum class RelayMode {
  Single,       // relay.url as it is
  Passthrough,  // relay.url with the request path joined to its path
  Parameter,    // an absolute URL named by the caller, on an allowed host
};

// The mode of a validated relay.mode ("single", "passthrough", "parameter";
// empty selects "passthrough"); nullopt for any other text.
std::optional<RelayMode> parseRelayMode(std::string_view mode);

// What target resolution reads of the relay settings. The views point into
// the configuration record the request holds.
struct TargetSettings {
  RelayMode mode = RelayMode::Passthrough;
  std::string_view urlParam = "external_url";  // relay.url_param
  // relay.allowed_hosts, trimmed and in lower case: "api.example.com",
  // "10.1.2.3", "::1", "api.example.com:8443", "[::1]:8443", "*.example.com",
  // "*.example.com:8443".
  std::span<const std::string> allowedHosts;
};

// Request parameters (query or form): name -> values in the order received.
using ParamValues = std::map<std::string, std::vector<std::string>>;

struct TargetParam {
  std::string value;
  bool present = false;
};

// The caller's target from the parameter `name`, looked for in the query,
// then the form (null unless the body is a form), then the JSON object (left
// alone unless it is an object). The parameter is removed from all three so
// that it never travels upstream. A JSON member that is not a string gives an
// empty value; a query name without values is present only when a later
// source holds it.
TargetParam takeTargetParam(std::string_view name, ParamValues& query, ParamValues* form,
                            nlohmann::json& json);

// Why a target was refused: the status to answer (400 or 403: the error's
// text is the message the caller sees; 500: the relay URL is unusable and the
// error is internal detail).
struct TargetError {
  int status = 0;
  Error error;
};

// The upstream URL of a request. `target` is relay.url with its placeholders
// replaced (modes single and passthrough) or the caller's parameter (mode
// parameter, with `present` telling whether it was given); `requestPath` is
// the request path in decoded form, used by mode passthrough only.
//
// Mode parameter accepts only an absolute http or https URL without user
// information whose host matches allowedHosts; its fragment is dropped.
// Modes single and passthrough keep relay.url's query and fragment; mode
// passthrough joins the request path to relay.url's path and cleans the
// result (".." never rises above the root); relay.url's own path keeps its
// escapes. A relay.url whose host holds percent escapes (a substituted
// value that is no plain name) is unusable.
std::expected<boost::urls::url, TargetError> resolveTargetURL(const TargetSettings& settings,
                                                              std::string_view target, bool present,
                                                              std::string_view requestPath);

// relay.url (placeholders replaced) parsed for sending: a text that does not
// parse, or whose host holds percent escapes (a substituted value that is no
// plain name), is an unusable relay URL (500, the error internal detail).
std::expected<boost::urls::url, TargetError> parseRelayURL(std::string_view text);

// Mode passthrough's target: the decoded request path joined to the URL's
// path and cleaned (".." never rises above the root); the URL's own path keeps
// its escapes.
void joinRequestPath(boost::urls::url& url, std::string_view requestPath);

// The first allowed-host entry that matches the URL's host: an entry with a
// port compares with host:port as written, one without only with the host
// name (letter case ignored in both); "*.domain" matches names below domain,
// never domain itself.
std::optional<std::string_view> matchAllowedHost(boost::urls::url_view url,
                                                 std::span<const std::string> allowedHosts);

// The name of the upstream in the access log and the metrics: in mode
// parameter the allowed-host entry the URL matched (so that callers cannot
// invent labels), otherwise the URL's host as written, with its port, in
// lower case.
std::string upstreamLabel(const TargetSettings& settings, boost::urls::url_view url);

}  // namespace tessaline
