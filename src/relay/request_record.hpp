#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/random_id.hpp"
#include "ops/log_value.hpp"

namespace tessaline {

// --- Request identifiers

// Whether a caller's "X-Request-ID" may serve as the identifier: 1 to 128
// characters, each an ASCII letter or digit, '.', '_', ':' or '-'.
bool isValidRequestID(std::string_view id);

using RandomSource = Result<std::string> (*)();

// The identifier of a request: the first "X-Request-ID" value the caller sent
// when it is valid, otherwise a fresh random one, or "unknown" when the
// random source fails (a request is never refused for want of an identifier).
std::string requestID(std::optional<std::string_view> incoming, RandomSource random = randomID);

// --- Error answers

// Every code the relay's own error answers carry.
enum class ErrorCode {
  Unauthorized,
  BadRequest,
  Forbidden,
  RequestTooLarge,
  TokenUnavailable,
  TokenError,
  InternalError,
  UpstreamTimeout,
  DestinationBlocked,
  RedirectBlocked,
  UpstreamError,
  Overloaded,
  MethodNotAllowed,
};

// "unauthorized", "bad_request", ...
std::string_view errorCodeText(ErrorCode code);
// The HTTP status that goes with the code.
int errorCodeStatus(ErrorCode code);

// One error answer: its code and the message the caller reads. The internal
// detail, if any, is kept apart by the caller and never sent.
struct ErrorAnswer {
  ErrorCode code;
  std::string message;

  int status() const { return errorCodeStatus(code); }
  std::string_view codeText() const { return errorCodeText(code); }
  bool operator==(const ErrorAnswer&) const = default;
};

// The answers, one for each failure the relay detects:
// 401 "unauthorized": the API key is missing or wrong.
ErrorAnswer apiKeyRejectedAnswer();
// 405 "method_not_allowed": a method the relay never passes on.
ErrorAnswer methodRefusedAnswer(std::string_view method);
// TRACE and CONNECT, in any letter case. An upstream answers TRACE with the
// request it received, which would hand the caller the headers the relay
// added (the token among them); CONNECT would open a tunnel past the relay.
bool isRefusedMethod(std::string_view method);
// The methods named in the "Allow" header of a 405 answer.
inline constexpr std::string_view kRelayedMethods = "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS";
// No token: 503 "token_unavailable" when the wait timed out or the failure
// may pass, 500 "token_error" when the login cannot succeed as configured.
ErrorAnswer tokenFailureAnswer(bool waitTimedOut, bool permanent);
// 413 "request_too_large", naming the limit.
ErrorAnswer bodyTooLargeAnswer(std::int64_t limit);
// 400 "bad_request": the incoming body could not be read.
ErrorAnswer bodyUnreadableAnswer();
// A refused target: 400 "bad_request" and 403 "forbidden" carry the error's
// text; any other status means the relay URL is unusable, 500
// "internal_error".
ErrorAnswer targetRefusedAnswer(int status, const Error& error);
// 500 "internal_error": the upstream request could not be built.
ErrorAnswer requestNotBuiltAnswer();
// A failed upstream exchange: 504 "upstream_timeout" when `timedOut`, 403
// "destination_blocked" when the address guard refused the destination, 502
// "redirect_blocked" when the redirect policy stopped, else 502
// "upstream_error".
ErrorAnswer upstreamFailureAnswer(const Error& error, bool timedOut);
// 503 "overloaded": the requests in flight hold as many header bytes as the
// process allows.
ErrorAnswer overloadedAnswer();

// The JSON body of an error answer: {"error":..,"message":..,"request_id":..}
// and a line feed, with <, > and & escaped in strings.
std::string errorBody(std::string_view code, std::string_view message, std::string_view requestID);

// --- Access log

inline constexpr std::string_view kAccessLogMessage = "request";

// What the access-log line reports of one finished request. The views must
// outlive the attributes made from it.
struct AccessLogEntry {
  std::string_view requestID;
  std::string_view method;
  std::string_view path;  // decoded, without the query
  std::string_view clientIP;
  int status = 0;
  std::chrono::nanoseconds duration{0};
  std::int64_t bytes = 0;         // response body bytes, error bodies included
  std::string_view upstreamHost;  // empty until a target was chosen
  std::string_view errorCode;     // empty unless the relay answered with an error
  const Error* detail = nullptr;  // the error answer's internal cause
};

// The status a finished request is reported with: the one sent, or when none
// was sent 499 if the caller went away and 200 otherwise.
int finishedStatus(int sentStatus, bool callerGone);

// Whether the line is written: always with access_log on (the default), and
// with it off only for requests that got an error answer of the relay.
bool writesAccessLog(bool accessLog, std::string_view errorCode);

// Info below 500, warn from 500.
LogLevel accessLogLevel(int status);

// The line's attributes in their order: method, path, client_ip, status,
// duration_ms (milliseconds with microsecond resolution), bytes, then
// upstream_host, error and detail when present. They view `entry`.
std::vector<LogAttr> accessLogAttrs(const AccessLogEntry& entry);

}  // namespace tessaline
