#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <nlohmann/json_fwd.hpp>

#include "relay/headers.hpp"
#include "relay/relay_plan.hpp"

// The decisions of a relayed request's stages, apart from the exchange they
// read and answer through, so that each can be tried on its own.
namespace tessaline {

// Stage "API key": true when none is configured or the caller's matches.
bool apiKeyAccepted(const RelayPlan& plan, std::optional<std::string_view> presented);

// Stage "method": the method that makes the request refused (the caller's
// first, then the configured one); nullopt when neither is refused.
std::optional<std::string_view> refusedMethod(const RelayPlan& plan, std::string_view incoming);

// The outgoing method: the configured one, or for INHERIT the caller's in
// upper case, kept in `inherited`.
std::string_view outgoingMethod(const PlannedMethod& method, std::string_view incoming,
                                std::string& inherited);

// False when the outgoing method cannot go on a request line.
bool methodSendable(const PlannedMethod& method, std::string_view outgoing);

// How the caller's body is read: merged as a form or a JSON object (bodies
// of POST, PUT and PATCH of those types only), or left alone.
enum class BodyFormat { form, json, other };
BodyFormat bodyFormat(std::string_view method, std::string_view contentType);

// The request's placeholders: ACCESSTOKEN is relay.fixedtoken when set.
RelayPlaceholders placeholders(const RelayPlan& plan, std::string_view accessToken,
                               std::string_view clientIP);

// What stage "target" reads of the request; the caller's target parameter is
// taken out of the query, form and JSON body it is found in.
struct TargetInputs {
  QueryValues& query;
  QueryValues* form;  // null unless the body is a form
  nlohmann::json& json;
  std::string_view requestPath;  // decoded
};

// Stage "target": the upstream URL of the request (see resolveTargetURL for
// what each mode accepts).
std::expected<boost::urls::url, TargetError> buildTarget(const RelayPlan& plan,
                                                         const RelayPlaceholders& vars,
                                                         TargetInputs in);

// relay.parameters filled in: the plan's own when they hold no placeholder,
// else rendered into `scratch`.
const RelayParameters& filledParameters(const RelayPlan& plan, const RelayPlaceholders& vars,
                                        RelayParameters& scratch);

// Where a body left alone comes from.
enum class BodySource {
  none,       // GET, HEAD, or no body
  data,       // relay.data, filled in (when that is not empty)
  readAhead,  // the caller's body, small and of declared length: read whole first
  stream,     // the caller's body, passed on as it arrives
};
// A body of declared length up to this size is read before the request goes on.
inline constexpr std::uint64_t kReadAheadBody = 64 << 10;
BodySource bodySource(std::string_view method, bool haveData, bool callerHasBody,
                      std::optional<std::uint64_t> contentLength);

// The Content-Type the body sets on the upstream request: the format's own for
// forms and JSON, the caller's for a body passed on unless relay.headers sets
// the exact key "Content-Type"; empty for none.
std::string_view bodyContentType(const HeaderPlan& headers, BodyFormat format, BodySource source,
                                 std::string_view callerContentType);

// Stage "headers": the upstream request's headers, as upstreamHeaders() gives
// them for relay.headers filled in plus `bodyType` as "Content-Type".
net::HeaderList buildHeaders(const HeaderPlan& plan, const RelayPlaceholders& vars,
                             std::string_view bodyType, std::span<const net::HeaderView> incoming,
                             std::string_view requestID);

// relay.headers filled in, keyed as configured, with the body's Content-Type:
// the debug log's view of what is sent.
StringMap configuredHeadersForLog(const HeaderPlan& plan, const RelayPlaceholders& vars,
                                  std::string_view bodyType);

}  // namespace tessaline
