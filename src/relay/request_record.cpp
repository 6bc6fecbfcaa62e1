/*
 * Maps each ErrorCode to its wire text and HTTP status through one table, and builds the relay's
 * error answers, their JSON body and the access-log decisions around them. Each answer builder
 * picks a code and a message for the caller, and errorBody renders that code and message with the
 * request identifier. finishedStatus, writesAccessLog, accessLogLevel and accessLogAttrs then turn
 * a finished request into one log line. A request's identifier is the caller's when it passes
 * isValidRequestID, otherwise one from the random source.
 */
#include "relay/request_record.hpp"

#include <array>

#include <fmt/format.h>

#include "base/json_writer.hpp"
#include "base/text.hpp"
#include "relay/addr_guard.hpp"
#include "relay/redirect_policy.hpp"

namespace tessaline {

namespace {

struct CodeRow {
  std::string_view text;
  int status;
};

// Indexed by ErrorCode.
constexpr std::array<CodeRow, 13> kCodes = {{
    {"unauthorized", 401},
    {"bad_request", 400},
    {"forbidden", 403},
    {"request_too_large", 413},
    {"token_unavailable", 503},
    {"token_error", 500},
    {"internal_error", 500},
    {"upstream_timeout", 504},
    {"destination_blocked", 403},
    {"redirect_blocked", 502},
    {"upstream_error", 502},
    {"overloaded", 503},
    {"method_not_allowed", 405},
}};

// The table is indexed by the enumerator's value, so its rows must stay in ErrorCode's declaration
// order; MethodNotAllowed, the thirteenth, reads row 12, which is 405. A value outside the table
// makes at() throw std::out_of_range.
const CodeRow& row(ErrorCode code) {
  return kCodes.at(static_cast<std::size_t>(code));
}

bool requestIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == ':' || c == '-';
}

}  // namespace

bool isValidRequestID(std::string_view id) {
  // A length of 128 passes and 129 fails; the characters are checked one by one afterwards.
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    if (!requestIDChar(c)) return false;
  }
  return true;
}

std::string requestID(std::optional<std::string_view> incoming, RandomSource random) {
  // An invalid caller value is dropped without refusing the request.
  if (incoming && isValidRequestID(*incoming)) return std::string(*incoming);
  if (auto id = random()) return std::move(*id);
  return "unknown";
}

std::string_view errorCodeText(ErrorCode code) {
  return row(code).text;
}

int errorCodeStatus(ErrorCode code) {
  return row(code).status;
}

ErrorAnswer apiKeyRejectedAnswer() {
  return {ErrorCode::Unauthorized, "Missing or invalid API key"};
}

ErrorAnswer methodRefusedAnswer(std::string_view method) {
  // The caller's spelling is upper-cased, so "trace" gives "Method TRACE is not allowed".
  return {ErrorCode::MethodNotAllowed,
          fmt::format("Method {} is not allowed", toUpperAscii(method))};
}

bool isRefusedMethod(std::string_view method) {
  return equalFoldAscii(method, "TRACE") || equalFoldAscii(method, "CONNECT");
}

ErrorAnswer tokenFailureAnswer(bool waitTimedOut, bool permanent) {
  // The timeout is checked first, so a timed-out wait reads 503 even when the failure is
  // permanent.
  if (waitTimedOut) {
    return {ErrorCode::TokenUnavailable, "Timed out waiting for an access token; try again later"};
  }
  if (!permanent) {
    return {ErrorCode::TokenUnavailable, "Could not obtain an access token; try again later"};
  }
  return {ErrorCode::TokenError, "Could not obtain an access token"};
}

ErrorAnswer bodyTooLargeAnswer(std::int64_t limit) {
  return {ErrorCode::RequestTooLarge, fmt::format("Request body exceeds {} bytes", limit)};
}

ErrorAnswer bodyUnreadableAnswer() {
  return {ErrorCode::BadRequest, "Error reading request body"};
}

ErrorAnswer targetRefusedAnswer(int status, const Error& error) {
  if (status == 400) return {ErrorCode::BadRequest, error.message()};
  if (status == 403) return {ErrorCode::Forbidden, error.message()};
  // Any other status, such as the 500 of an unparsable relay URL, hides the error's text behind a
  // fixed message.
  return {ErrorCode::InternalError, "The relay is misconfigured"};
}

ErrorAnswer requestNotBuiltAnswer() {
  return {ErrorCode::InternalError, "Could not build the relayed request"};
}

ErrorAnswer upstreamFailureAnswer(const Error& error, bool timedOut) {
  if (timedOut) {
    return {ErrorCode::UpstreamTimeout, "The upstream service did not respond in time"};
  }
  // This is checked after the timeout, so a timed-out exchange reads 504 whatever its error.
  if (is(error, errDestinationNotAllowed)) {
    return {ErrorCode::DestinationBlocked, "The target address is not allowed"};
  }
  if (is(error, errRedirectBlocked)) {
    return {ErrorCode::RedirectBlocked,
            "The upstream service redirected to a location that is not allowed"};
  }
  return {ErrorCode::UpstreamError, "The upstream request failed"};
}

ErrorAnswer overloadedAnswer() {
  return {ErrorCode::Overloaded, "The relay is handling too many requests; try again later"};
}

std::string errorBody(std::string_view code, std::string_view message, std::string_view requestID) {
  std::string out;
  // The 64 bytes cover the keys, quotes and braces; escaping can still make the string grow.
  out.reserve(64 + code.size() + message.size() + requestID.size());
  JsonWriter(out)
      .beginObject()
      .key("error")
      .string(code)
      .key("message")
      .string(message)
      .key("request_id")
      .string(requestID)
      .endObject();
  out += '\n';
  return out;
}

int finishedStatus(int sentStatus, bool callerGone) {
  // Zero stands for no status sent.
  if (sentStatus != 0) return sentStatus;
  return callerGone ? 499 : 200;
}

bool writesAccessLog(bool accessLog, std::string_view errorCode) {
  return accessLog || !errorCode.empty();
}

LogLevel accessLogLevel(int status) {
  // A 499 for a caller that went away therefore logs at info.
  return status < 500 ? LogLevel::Info : LogLevel::Warn;
}

std::vector<LogAttr> accessLogAttrs(const AccessLogEntry& entry) {
  // The duration is truncated to whole microseconds before dividing, so 1,234,567 ns gives 1234
  // µs, logged as 1.234.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(entry.duration);
  std::vector<LogAttr> attrs;
  // Seven attributes are always added, plus up to three optional ones.
  attrs.reserve(10);
  attrs.push_back({"request_id", entry.requestID});
  attrs.push_back({"method", entry.method});
  attrs.push_back({"path", entry.path});
  attrs.push_back({"client_ip", entry.clientIP});
  attrs.push_back({"status", entry.status});
  attrs.push_back({"duration_ms", static_cast<double>(micros.count()) / 1000.0});
  attrs.push_back({"bytes", entry.bytes});
  if (!entry.upstreamHost.empty()) attrs.push_back({"upstream_host", entry.upstreamHost});
  if (!entry.errorCode.empty()) attrs.push_back({"error", entry.errorCode});
  if (entry.detail != nullptr) attrs.push_back({"detail", *entry.detail});
  return attrs;
}

}  // namespace tessaline
