/*
 * Compiles a loaded configuration's relay settings into a shared, read-only RelayPlan, so requests
 * never re-parse them. compileRelayPlan fills the plan field by field: it parses the method,
 * orders and deduplicates the configured headers, and pre-renders the parameters when none holds a
 * placeholder. It parses a constant relay URL once, and applies the defaults for body limit and
 * timeout. attachRelayPlan stores the result on the configuration.
 */
#include "relay/relay_plan.hpp"

#include <map>

#include "base/saturating_time.hpp"
#include "base/text.hpp"
#include "config/config_defaults.hpp"
#include "relay/headers.hpp"
#include "relay/request_record.hpp"

namespace tessaline {

namespace {

PlannedMethod planMethod(std::string_view configured) {
  PlannedMethod m;
  // Trimmed and upper-cased first, so " post " becomes "POST" and "inherit" matches INHERIT; an
  // empty value leaves the default "GET".
  std::string method = toUpperAscii(trimSpace(configured));
  if (method == "INHERIT") {
    m.inherit = true;
    // Returned early: refused and sendable keep their defaults because the real method is checked
    // per request.
    return m;
  }
  if (!method.empty()) m.fixed = std::move(method);
  m.refused = isRefusedMethod(m.fixed);
  m.sendable = isToken(m.fixed);
  return m;
}

// The configured lines as upstreamHeaders() writes them: in name order, a
// later name of the same canonical form replacing an earlier one and taking
// its place at the end.
std::vector<PlannedHeader> orderedHeaders(const std::map<std::string, std::size_t>& configured) {
  std::vector<PlannedHeader> out;
  out.reserve(configured.size());
  // std::map iterates in byte order, so "X-A" comes before "x-a"; the later one erases the earlier
  // and takes the last place.
  for (const auto& [name, value] : configured) {
    if (clientWrittenHeader(name)) continue;
    std::erase_if(out, [&](const PlannedHeader& h) { return sameHeaderName(h.name, name); });
    out.push_back(PlannedHeader{canonicalHeaderKey(name), value});
  }
  return out;
}

HeaderPlan planHeaders(const RelayConfig& relay) {
  HeaderPlan plan;
  std::map<std::string, std::size_t> configured;
  bool configuresRequestID = false;
  for (const auto& [name, value] : relay.Headers) {
    // Each entry maps a name to its index in values, which is how PlannedHeader refers to the
    // value later.
    configured.emplace(name, plan.values.size());
    plan.names.push_back(name);
    plan.values.emplace_back(value);
    configuresRequestID =
        configuresRequestID || (!clientWrittenHeader(name) && equalFoldAscii(name, "X-Request-ID"));
  }
  plan.plain = orderedHeaders(configured);
  plan.namesContentType = configured.contains("Content-Type");
  // Overwrites any exact "Content-Type" key, so the body-format list always carries the request's
  // own type in that slot.
  configured["Content-Type"] = PlannedHeader::kBodyType;
  plan.withBodyType = orderedHeaders(configured);
  plan.pushHeaders = relay.PushHeaders;
  plan.forward = relay.ForwardHeaders;
  plan.strip = relay.StripHeaders;
  plan.addsRequestID = !configuresRequestID && !containsFold(relay.StripHeaders, "X-Request-ID");
  return plan;
}

ParameterPlan planParameters(const StringMap& parameters) {
  ParameterPlan plan;
  RelayParameters constant;
  for (const auto& [name, value] : parameters) {
    plan.templates.emplace_back(name, RelayTemplate(value));
    constant.emplace(name, value);
  }
  // Only when every template is constant are the raw configured values kept, letting
  // filledParameters skip rendering.
  bool allConstant = true;
  for (const auto& entry : plan.templates) allConstant = allConstant && entry.second.constant();
  if (allConstant) plan.constant = std::move(constant);
  return plan;
}

}  // namespace

std::shared_ptr<const RelayPlan> compileRelayPlan(const Config& config) {
  const RelayConfig& relay = config.Relay;
  auto plan = std::make_shared<RelayPlan>();
  // An unrecognised mode falls back to Passthrough, while modeName keeps the configured text for
  // the log.
  plan->mode = parseRelayMode(relay.Mode).value_or(RelayMode::Passthrough);
  plan->modeName = relay.Mode;
  plan->method = planMethod(relay.Method);
  plan->apiKey = config.APIKey;
  plan->fixedToken = relay.FixedToken;
  plan->urlParam = relay.URLParam;
  plan->allowedHosts = relay.AllowedHosts;
  plan->allowedNets = relay.allowedNets;
  plan->followRedirects = relay.FollowRedirects;
  plan->url = RelayTemplate(relay.URL);
  if (plan->mode != RelayMode::Parameter && plan->url.constant()) {
    // A parse failure is stored as the expected's error, so each request answers it rather than
    // the load failing.
    plan->parsedURL = parseRelayURL(relay.URL);
  }
  plan->data = RelayTemplate(relay.Data);
  plan->headers = planHeaders(relay);
  plan->parameters = planParameters(relay.Parameters);
  // A non-positive setting means the default; the timeout below follows the same rule and
  // saturates rather than overflowing.
  plan->bodyLimit =
      config.MaxRequestBodyBytes > 0 ? config.MaxRequestBodyBytes : kDefaultMaxRequestBodyBytes;
  plan->timeout = saturatingSeconds(relay.Timeout > 0 ? relay.Timeout : kDefaultRelayTimeout);
  return plan;
}

void attachRelayPlan(Config& config) {
  config.relayPlan = compileRelayPlan(config);
}

}  // namespace tessaline
