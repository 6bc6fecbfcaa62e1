/*
 * Holds the per-request stage steps that RelayedRequest calls in order, each reading the compiled
 * RelayPlan. They check the API key and the refused methods, and pick the outgoing method and body
 * format. They build the upstream URL and choose the body's source and Content-Type. Last, they
 * build the upstream headers. Several return views or references into the plan or into
 * caller-owned storage, so those owners must outlive the results.
 */
#include "relay/relay_stages.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "relay/api_key.hpp"
#include "relay/request_record.hpp"

namespace tessaline {

bool apiKeyAccepted(const RelayPlan& plan, std::optional<std::string_view> presented) {
  // A missing X-API-Key header is compared as an empty string.
  return plan.apiKey.empty() || apiKeyMatches(presented.value_or(""), plan.apiKey);
}

std::optional<std::string_view> refusedMethod(const RelayPlan& plan, std::string_view incoming) {
  // The caller's method is checked first, so the refusal names it even when the configured method
  // is refused as well.
  if (isRefusedMethod(incoming)) return incoming;
  if (plan.method.refused) return plan.method.fixed;
  return std::nullopt;
}

std::string_view outgoingMethod(const PlannedMethod& method, std::string_view incoming,
                                std::string& inherited) {
  if (!method.inherit) return method.fixed;
  // The returned view points into `inherited`, which the caller must keep alive while the method
  // is used.
  inherited = toUpperAscii(incoming);
  return inherited;
}

bool methodSendable(const PlannedMethod& method, std::string_view outgoing) {
  // With INHERIT the actual method is checked per request; a fixed one was checked when the plan
  // was built.
  return method.inherit ? isToken(outgoing) : method.sendable;
}

BodyFormat bodyFormat(std::string_view method, std::string_view contentType) {
  if (method != "POST" && method != "PUT" && method != "PATCH") return BodyFormat::other;
  // The match is a case-sensitive substring test, so "application/json; charset=utf-8" still
  // counts as JSON.
  if (contentType.find("application/x-www-form-urlencoded") != std::string_view::npos) {
    return BodyFormat::form;
  }
  if (contentType.find("application/json") != std::string_view::npos) return BodyFormat::json;
  return BodyFormat::other;
}

RelayPlaceholders placeholders(const RelayPlan& plan, std::string_view accessToken,
                               std::string_view clientIP) {
  const std::string_view fixed = plan.fixedToken;
  // A configured fixed token takes the access-token slot as well, so templates render it in either
  // place.
  return {fixed.empty() ? accessToken : fixed, fixed, clientIP};
}

std::expected<boost::urls::url, TargetError> buildTarget(const RelayPlan& plan,
                                                         const RelayPlaceholders& vars,
                                                         TargetInputs in) {
  if (plan.mode == RelayMode::Parameter) {
    TargetParam param = takeTargetParam(plan.urlParam, in.query, in.form, in.json);
    return resolveTargetURL(plan.targetSettings(), param.value, param.present, in.requestPath);
  }
  // The plan's parsed URL is copied, so joinRequestPath below changes only this request's URL,
  // never the shared plan.
  std::expected<boost::urls::url, TargetError> url =
      plan.parsedURL ? *plan.parsedURL : parseRelayURL(plan.url.renderURL(vars));
  if (url && plan.mode == RelayMode::Passthrough) joinRequestPath(*url, in.requestPath);
  return url;
}

const RelayParameters& filledParameters(const RelayPlan& plan, const RelayPlaceholders& vars,
                                        RelayParameters& scratch) {
  if (plan.parameters.constant) return *plan.parameters.constant;
  // The returned reference may point into scratch, so the caller must keep scratch alive while it
  // uses the result.
  for (const auto& [name, value] : plan.parameters.templates) scratch[name] = value.render(vars);
  return scratch;
}

BodySource bodySource(std::string_view method, bool haveData, bool callerHasBody,
                      std::optional<std::uint64_t> contentLength) {
  if (method == "GET" || method == "HEAD") return BodySource::none;
  if (haveData) return BodySource::data;
  if (!callerHasBody) return BodySource::none;
  // A small body of declared length is arriving anyway: read whole, it goes
  // upstream in one write with the head, with no stream between the sides.
  if (contentLength && *contentLength <= kReadAheadBody) return BodySource::readAhead;
  return BodySource::stream;
}

std::string_view bodyContentType(const HeaderPlan& headers, BodyFormat format, BodySource source,
                                 std::string_view callerContentType) {
  switch (format) {
    case BodyFormat::form:
      return "application/x-www-form-urlencoded";
    case BodyFormat::json:
      return "application/json";
    case BodyFormat::other:
      break;
  }
  const bool passedOn = source == BodySource::readAhead || source == BodySource::stream;
  // An empty view means no Content-Type; buildHeaders then uses the plain list instead of the one
  // with the body-type slot.
  if (!passedOn || headers.namesContentType) return {};
  return callerContentType;
}

net::HeaderList buildHeaders(const HeaderPlan& plan, const RelayPlaceholders& vars,
                             std::string_view bodyType, std::span<const net::HeaderView> incoming,
                             std::string_view requestID) {
  const std::vector<PlannedHeader>& configured = bodyType.empty() ? plan.plain : plan.withBodyType;
  net::HeaderList out;
  // The extra slot is for the X-Request-ID line added after the configured and pushed headers.
  out.reserve(configured.size() + 1);
  for (const PlannedHeader& h : configured) {
    out.push_back(net::Header{h.name, h.value == PlannedHeader::kBodyType
                                          ? std::string(bodyType)
                                          : plan.values[h.value].render(vars)});
  }
  if (plan.pushHeaders) pushIncomingHeaders(out, incoming, {plan.forward, plan.strip});
  if (plan.addsRequestID) setHeader(out, "X-Request-ID", std::string(requestID));
  return out;
}

StringMap configuredHeadersForLog(const HeaderPlan& plan, const RelayPlaceholders& vars,
                                  std::string_view bodyType) {
  StringMap out;
  for (std::size_t i = 0; i < plan.names.size(); ++i) {
    out[plan.names[i]] = plan.values[i].render(vars);
  }
  // Replaces a configured "Content-Type" entry of the same spelling, matching what is actually
  // sent.
  if (!bodyType.empty()) out["Content-Type"] = std::string(bodyType);
  return out;
}

}  // namespace tessaline
