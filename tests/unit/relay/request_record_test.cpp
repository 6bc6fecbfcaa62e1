#include "relay/request_record.hpp"

#include <gtest/gtest.h>

#include "relay/addr_guard.hpp"
#include "relay/redirect_policy.hpp"

namespace tessaline {
namespace {

bool isRandomID(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(RequestID, KeepsAValidCallerIDAndGeneratesOtherwise) {
  const std::string max(128, 'a');
  const std::string tooLong(129, 'a');
  EXPECT_EQ(requestID("abc-123:x.y_z"), "abc-123:x.y_z");
  EXPECT_EQ(requestID(max), max);
  for (std::optional<std::string_view> bad : std::initializer_list<std::optional<std::string_view>>{
           std::nullopt, "", tooLong, "a b", "a/b", "a\nb", "caf\xc3\xa9", "x;y",
           std::string_view("a\0b", 3)}) {
    std::string id = requestID(bad);
    EXPECT_TRUE(isRandomID(id)) << id;
  }
  EXPECT_NE(requestID(std::nullopt), requestID(std::nullopt));
}

TEST(RequestID, UnknownWhenTheRandomSourceFails) {
  auto broken = []() -> Result<std::string> { return fail("no entropy"); };
  EXPECT_EQ(requestID("", broken), "unknown");
  EXPECT_EQ(requestID("given", broken), "given");
}

TEST(ErrorCodes, TextAndStatus) {
  struct Case {
    ErrorCode code;
    const char* text;
    int status;
  } cases[] = {
      {ErrorCode::Unauthorized, "unauthorized", 401},
      {ErrorCode::BadRequest, "bad_request", 400},
      {ErrorCode::Forbidden, "forbidden", 403},
      {ErrorCode::RequestTooLarge, "request_too_large", 413},
      {ErrorCode::TokenUnavailable, "token_unavailable", 503},
      {ErrorCode::TokenError, "token_error", 500},
      {ErrorCode::InternalError, "internal_error", 500},
      {ErrorCode::UpstreamTimeout, "upstream_timeout", 504},
      {ErrorCode::DestinationBlocked, "destination_blocked", 403},
      {ErrorCode::RedirectBlocked, "redirect_blocked", 502},
      {ErrorCode::UpstreamError, "upstream_error", 502},
      {ErrorCode::Overloaded, "overloaded", 503},
      {ErrorCode::MethodNotAllowed, "method_not_allowed", 405},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorCodeText(c.code), c.text);
    EXPECT_EQ(errorCodeStatus(c.code), c.status) << c.text;
  }
}

TEST(ErrorAnswers, OnePerFailure) {
  const Error plain("connection reset");
  const Error blockedAddress = wrap(
      "dial 10.0.0.5:443", AddrGuard({}).check(boost::asio::ip::make_address("10.0.0.5")).error());
  const Error blockedRedirect = wrap(
      "Get \"https://up/\"",
      relayRedirectPolicy({}, RedirectStep{"ftp://up/", "https://up/", "https://up/", 1}).error());
  struct Case {
    const char* name;
    ErrorAnswer answer;
    int status;
    const char* code;
    const char* message;
  } cases[] = {
      {"api key", apiKeyRejectedAnswer(), 401, "unauthorized", "Missing or invalid API key"},
      {"token wait", tokenFailureAnswer(true, true), 503, "token_unavailable",
       "Timed out waiting for an access token; try again later"},
      {"token transient", tokenFailureAnswer(false, false), 503, "token_unavailable",
       "Could not obtain an access token; try again later"},
      {"token permanent", tokenFailureAnswer(false, true), 500, "token_error",
       "Could not obtain an access token"},
      {"body limit", bodyTooLargeAnswer(10485760), 413, "request_too_large",
       "Request body exceeds 10485760 bytes"},
      {"body read", bodyUnreadableAnswer(), 400, "bad_request", "Error reading request body"},
      {"target 400", targetRefusedAnswer(400, Error("missing required parameter \"u\"")), 400,
       "bad_request", "missing required parameter \"u\""},
      {"target 403", targetRefusedAnswer(403, Error("host \"h\" is not in relay.allowed_hosts")),
       403, "forbidden", "host \"h\" is not in relay.allowed_hosts"},
      {"target 500", targetRefusedAnswer(500, Error("invalid relay URL: x")), 500, "internal_error",
       "The relay is misconfigured"},
      {"not built", requestNotBuiltAnswer(), 500, "internal_error",
       "Could not build the relayed request"},
      {"timeout first", upstreamFailureAnswer(blockedAddress, true), 504, "upstream_timeout",
       "The upstream service did not respond in time"},
      {"guard", upstreamFailureAnswer(blockedAddress, false), 403, "destination_blocked",
       "The target address is not allowed"},
      {"redirect", upstreamFailureAnswer(blockedRedirect, false), 502, "redirect_blocked",
       "The upstream service redirected to a location that is not allowed"},
      {"other", upstreamFailureAnswer(plain, false), 502, "upstream_error",
       "The upstream request failed"},
      {"method", methodRefusedAnswer("trace"), 405, "method_not_allowed",
       "Method TRACE is not allowed"},
      {"same text is not the guard",
       upstreamFailureAnswer(Error("destination address not allowed"), false), 502,
       "upstream_error", "The upstream request failed"},
      {"overloaded", overloadedAnswer(), 503, "overloaded",
       "The relay is handling too many requests; try again later"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status(), c.status) << c.name;
    EXPECT_EQ(c.answer.codeText(), c.code) << c.name;
    EXPECT_EQ(c.answer.message, c.message) << c.name;
  }
}

TEST(RefusedMethods, TraceAndConnectInAnyCase) {
  for (std::string_view m : {"TRACE", "trace", "Trace", "CONNECT", "connect"}) {
    EXPECT_TRUE(isRefusedMethod(m)) << m;
  }
  for (std::string_view m :
       {"GET", "POST", "OPTIONS", "INHERIT", "TRACEX", "TRAC", "", "PROPFIND"}) {
    EXPECT_FALSE(isRefusedMethod(m)) << m;
  }
}

TEST(ErrorBody, MembersInOrderEscapedAndLineFeedTerminated) {
  EXPECT_EQ(errorBody("unauthorized", "Missing or invalid API key", "abc"),
            "{\"error\":\"unauthorized\",\"message\":\"Missing or invalid API key\","
            "\"request_id\":\"abc\"}\n");
  EXPECT_EQ(errorBody("forbidden", "host \"<a&b>\\\" is not in relay.allowed_hosts", "r"),
            "{\"error\":\"forbidden\",\"message\":\"host \\\"\\u003ca\\u0026b\\u003e\\\\\\\" is "
            "not in relay.allowed_hosts\",\"request_id\":\"r\"}\n");
  EXPECT_EQ(errorBody("bad_request", "bad \xff\n", "r"),
            "{\"error\":\"bad_request\",\"message\":\"bad \\ufffd\\n\",\"request_id\":\"r\"}\n");
}

TEST(AccessLog, StatusLevelAndWhetherToWrite) {
  EXPECT_EQ(finishedStatus(0, false), 200);
  EXPECT_EQ(finishedStatus(0, true), 499);
  EXPECT_EQ(finishedStatus(302, true), 302);

  EXPECT_TRUE(writesAccessLog(true, ""));
  EXPECT_TRUE(writesAccessLog(true, "forbidden"));
  EXPECT_FALSE(writesAccessLog(false, ""));
  EXPECT_TRUE(writesAccessLog(false, "unauthorized"));

  EXPECT_EQ(accessLogLevel(200), LogLevel::Info);
  EXPECT_EQ(accessLogLevel(499), LogLevel::Info);
  EXPECT_EQ(accessLogLevel(500), LogLevel::Warn);
  EXPECT_EQ(accessLogLevel(503), LogLevel::Warn);
}

TEST(AccessLog, AttributesInOrder) {
  const Error detail("dial tcp: refused");
  AccessLogEntry entry{.requestID = "req-1",
                       .method = "POST",
                       .path = "/a b",
                       .clientIP = "203.0.113.9",
                       .status = 502,
                       .duration = std::chrono::nanoseconds(1234567),
                       .bytes = 120,
                       .upstreamHost = "api.example.com",
                       .errorCode = "upstream_error",
                       .detail = &detail};
  auto attrs = accessLogAttrs(entry);
  std::vector<std::string_view> keys;
  for (const LogAttr& a : attrs) keys.push_back(a.key);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"request_id", "method", "path", "client_ip",
                                                 "status", "duration_ms", "bytes", "upstream_host",
                                                 "error", "detail"}));
  EXPECT_EQ(attrs[0].value.str(), "req-1");
  EXPECT_EQ(attrs[2].value.str(), "/a b");
  EXPECT_EQ(attrs[4].value.kind(), LogValue::Kind::Int64);
  EXPECT_EQ(attrs[4].value.int64(), 502);
  EXPECT_EQ(attrs[5].value.kind(), LogValue::Kind::Double);
  EXPECT_DOUBLE_EQ(attrs[5].value.float64(), 1.234);
  EXPECT_EQ(attrs[6].value.int64(), 120);
  EXPECT_EQ(attrs[9].value.kind(), LogValue::Kind::Error);
  EXPECT_EQ(attrs[9].value.error().message(), "dial tcp: refused");

  entry.upstreamHost = "";
  entry.errorCode = "";
  entry.detail = nullptr;
  EXPECT_EQ(accessLogAttrs(entry).size(), 7u);
}

}  // namespace
}  // namespace tessaline
