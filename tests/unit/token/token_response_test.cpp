/*
 * Tests how a token endpoint's JSON answer becomes a Token. extractToken reads the mapped members,
 * converts their values to text or seconds, and derives ExpiresAt from expires_in, expires_at or a
 * default lifetime, less a safety margin. Every call is given the fixed instant kNow, so the
 * expected expiries are exact. Further tests cover answerTokenTexts, which lists the token texts
 * found in a raw body, the masking used when a Token is printed, and the toString and toFloat64
 * conversions the parsing relies on.
 */
#include "token/token_response.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "redact/token_mask.hpp"
#include "token/value_conversion.hpp"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The nanosecond part makes the truncation and halving of fractional lifetimes visible in the
// expected instants.
const SystemTime kNow = SystemTime(1'700'000'000s) + 123'456'789ns;

// ExpiresAt is left out of this mapping, so expires_at members are ignored unless withExpiresAt
// adds it.
const StringMap kDefaultMapping = {
    {"AccessToken", "access_token"},
    {"RefreshToken", "refresh_token"},
    {"ExpiresIn", "expires_in"},
};

StringMap withExpiresAt() {
  StringMap m = kDefaultMapping;
  m["ExpiresAt"] = "expires_at";
  return m;
}

// An unset ExpiryBuffer gives the default margin, which the cases show is 10 s (expires_in 60
// becomes kNow + 50 s); a DefaultLifetime of 0 makes the fallback 300 s.
TokenConfig buffer(std::optional<int64_t> seconds, int64_t defaultLifetime = 0) {
  TokenConfig c;
  c.ExpiryBuffer = seconds;
  c.DefaultLifetime = defaultLifetime;
  return c;
}

// One row of the expiry table: the answer body, mapping and settings go in, and the exact expected
// ExpiresAt comes out.
struct ExpiryCase {
  const char* name;
  const char* answer;
  StringMap mapping;
  TokenConfig settings;
  SystemTime expiresAt;
};

// As the cases trace it, the margin is the buffer but at most half the lifetime, halved toward
// zero, and it applies only to expiries still ahead of now; e.g. expires_in 10 gives a margin of
// min(10, 5) = 5 s, so kNow + 5 s.
TEST(ExtractToken, ExpiryFromAnswerAndSettings) {
  // expires_in counts only when it is above 0 and below 1e9 seconds; otherwise, or when its text
  // does not parse, expires_at is tried and then the 300 s default, with no margin on that
  // default.
  const ExpiryCase cases[] = {
      {"expires_in with default buffer", R"({"access_token":"a","expires_in":60})", kDefaultMapping,
       buffer(std::nullopt), kNow + 50s},
      {"buffer explicitly 0", R"({"access_token":"a","expires_in":60})", kDefaultMapping, buffer(0),
       kNow + 60s},
      {"margin capped at half the lifetime", R"({"access_token":"a","expires_in":10})",
       kDefaultMapping, buffer(std::nullopt), kNow + 5s},
      {"expires_in as text", R"({"access_token":"a","expires_in":"60"})", kDefaultMapping,
       buffer(std::nullopt), kNow + 50s},
      {"unparsable text falls back to default", R"({"access_token":"a","expires_in":"60s"})",
       kDefaultMapping, buffer(std::nullopt), kNow + 300s},
      {"zero ignored", R"({"access_token":"a","expires_in":0})", kDefaultMapping,
       buffer(std::nullopt), kNow + 300s},
      {"negative ignored", R"({"access_token":"a","expires_in":-5})", kDefaultMapping,
       buffer(std::nullopt), kNow + 300s},
      {"1e9 ignored", R"({"access_token":"a","expires_in":1000000000})", kDefaultMapping,
       buffer(std::nullopt), kNow + 300s},
      {"just below 1e9 used", R"({"access_token":"a","expires_in":999999999})", kDefaultMapping,
       buffer(std::nullopt), kNow + 999999989s},
      {"configured default lifetime", R"({"access_token":"a"})", kDefaultMapping,
       buffer(std::nullopt, 120), kNow + 120s},
      {"no margin on the default lifetime", R"({"access_token":"a"})", kDefaultMapping, buffer(100),
       kNow + 300s},
      {"fraction of a second halves exactly", R"({"access_token":"a","expires_in":0.5})",
       kDefaultMapping, buffer(std::nullopt), kNow + 250ms},
      // 1.0000000019 s truncates to 1000000001 ns; halving toward zero gives
      // a margin of 500000000 ns.
      {"nanoseconds truncated, odd count halved down",
       R"({"access_token":"a","expires_in":1.0000000019})", kDefaultMapping, buffer(std::nullopt),
       kNow + 500000001ns},
      {"expires_at seconds truncated, past so no margin",
       R"({"access_token":"a","expires_at":100.9})", withExpiresAt(), buffer(std::nullopt),
       SystemTime(100s)},
      {"expires_at as RFC 3339", R"({"access_token":"a","expires_at":"2023-11-14T23:13:20Z"})",
       withExpiresAt(), buffer(std::nullopt), SystemTime(1'700'003'590s)},
      {"expires_at as numeric text", R"({"access_token":"a","expires_at":"1700003600"})",
       withExpiresAt(), buffer(std::nullopt), SystemTime(1'700'003'590s)},
      {"expires_at garbage gives default", R"({"access_token":"a","expires_at":"soon"})",
       withExpiresAt(), buffer(std::nullopt), kNow + 300s},
      {"expires_in wins over expires_at",
       R"({"access_token":"a","expires_in":60,"expires_at":100})", withExpiresAt(),
       buffer(std::nullopt), kNow + 50s},
      {"bad expires_in falls through to expires_at",
       R"({"access_token":"a","expires_in":"x","expires_at":1700003600})", withExpiresAt(),
       buffer(std::nullopt), SystemTime(1'700'003'590s)},
      {"expires_at beyond the clock range saturates", R"({"access_token":"a","expires_at":1e300})",
       withExpiresAt(), buffer(std::nullopt), SystemTime::max() - 10s},
      {"expires_at far in the past saturates", R"({"access_token":"a","expires_at":-1e300})",
       withExpiresAt(), buffer(std::nullopt), SystemTime::min()},
      {"expires_at NaN text states nothing", R"({"access_token":"a","expires_at":"NaN"})",
       withExpiresAt(), buffer(std::nullopt), kNow + 300s},
      {"huge buffer limited by half the lifetime", R"({"access_token":"a","expires_in":60})",
       kDefaultMapping, buffer(std::numeric_limits<int64_t>::max()), kNow + 30s},
      {"mapped member names are exact", R"({"access_token":"a","Expires_In":60})", kDefaultMapping,
       buffer(std::nullopt), kNow + 300s},
  };
  for (const auto& c : cases) {
    // With nullptr as the registration callback, nothing is registered in these cases.
    auto token = extractToken(json::parse(c.answer), c.mapping, c.settings, nullptr, kNow);
    ASSERT_TRUE(token) << c.name << ": " << token.error().message();
    EXPECT_EQ((*token)->IssuedAt, kNow) << c.name;
    // Comparing the count of the difference makes a failure print the gap in clock ticks rather
    // than two time points.
    EXPECT_EQ(((*token)->ExpiresAt - c.expiresAt).count(), 0) << c.name;
  }
}

// Numbers become their decimal text, with 1e21 written out in full, while a refresh member that is
// null, a boolean or an object yields an empty RefreshToken instead of an error.
TEST(ExtractToken, TokenValues) {
  struct Case {
    const char* answer;
    const char* access;
    const char* refresh;
  } cases[] = {
      {R"({"access_token":12345})", "12345", ""},
      {R"({"access_token":""})", "", ""},
      {R"({"access_token":"at","refresh_token":"rt"})", "at", "rt"},
      {R"({"access_token":"at","refresh_token":null})", "at", ""},
      {R"({"access_token":"at","refresh_token":true})", "at", ""},
      {R"({"access_token":"at","refresh_token":{"v":1}})", "at", ""},
      {R"({"access_token":"at","refresh_token":42})", "at", "42"},
      {R"({"access_token":1e21})", "1000000000000000000000", ""},
  };
  for (const auto& c : cases) {
    auto token = extractToken(json::parse(c.answer), kDefaultMapping, {}, nullptr, kNow);
    ASSERT_TRUE(token) << c.answer;
    EXPECT_EQ((*token)->AccessToken, c.access) << c.answer;
    EXPECT_EQ((*token)->RefreshToken, c.refresh) << c.answer;
  }

  // A mapping without RefreshToken ignores the member.
  StringMap accessOnly = {{"AccessToken", "token"}};
  auto token = extractToken(json::parse(R"({"token":"t","refresh_token":"r"})"), accessOnly, {},
                            nullptr, kNow);
  ASSERT_TRUE(token);
  EXPECT_EQ((*token)->AccessToken, "t");
  EXPECT_EQ((*token)->RefreshToken, "");
}

// Each failure returns an error with no causes and never calls the callback; a top-level array
// counts as missing the field, and a null or boolean access value is a type error even though the
// same values are accepted as an empty refresh token.
TEST(ExtractToken, FailuresRegisterNothing) {
  struct Case {
    const char* answer;
    StringMap mapping;
    const char* error;
  } cases[] = {
      {R"({"access_token":"a"})",
       {{"RefreshToken", "refresh_token"}},
       "no mapping for AccessToken provided"},
      {R"({"token":"a"})", kDefaultMapping, "response missing field access_token"},
      {R"({"Access_Token":"a"})", kDefaultMapping, "response missing field access_token"},
      {R"(["access_token"])", kDefaultMapping, "response missing field access_token"},
      {R"({"access_token":true})", kDefaultMapping, "invalid type for field access_token"},
      {R"({"access_token":null})", kDefaultMapping, "invalid type for field access_token"},
      {R"({"tok":["a"]})", {{"AccessToken", "tok"}}, "invalid type for field tok"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> registered;
    auto token = extractToken(
        json::parse(c.answer), c.mapping, {},
        [&](std::string_view v) { registered.emplace_back(v); }, kNow);
    ASSERT_FALSE(token) << c.answer;
    EXPECT_EQ(token.error().message(), c.error);
    EXPECT_TRUE(token.error().causes().empty());
    EXPECT_TRUE(registered.empty()) << c.answer;
  }
}

// The callback receives the access token before the refresh token, each as extracted text.
TEST(ExtractToken, RegistersAccessThenRefreshToken) {
  std::vector<std::string> registered;
  auto token = extractToken(
      json::parse(R"({"access_token":"access-1","refresh_token":"refresh-1"})"), kDefaultMapping,
      {}, [&](std::string_view v) { registered.emplace_back(v); }, kNow);
  ASSERT_TRUE(token);
  EXPECT_EQ(registered, (std::vector<std::string>{"access-1", "refresh-1"}));
}

// answerTokenTexts works on the raw body: it returns the texts of top-level members mapped to
// AccessToken or RefreshToken, access texts before refresh texts wherever they sit in the body,
// both the written and the decoded form when they differ, and nothing when the body is not a
// complete JSON object.
TEST(AnswerTokenTexts, EveryFormOfTheMappedTokens) {
  const StringMap custom = {{"AccessToken", "session_token"},
                            {"RefreshToken", "session_refresh"},
                            {"ExpiresIn", "session_ttl"}};
  using Texts = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string body;
    StringMap mapping;
    Texts texts;
  } cases[] = {
      {"standard names, refresh first in the body",
       R"({"refresh_token":"r-1","expires_in":60,"access_token":"a-1"})",
       kDefaultMapping,
       {"a-1", "r-1"}},
      {"custom names; the lifetime is no token",
       R"({"session_token":"s-1","session_ttl":3600,"session_refresh":"s-2"})",
       custom,
       {"s-1", "s-2"}},
      {"escapes as written and as read",
       R"({"session_token":"ab\/cdA"})",
       custom,
       {R"(ab\/cdA)", "ab/cdA"}},
      {"an escaped member name", R"({"session_token":"s-1"})", custom, {"s-1"}},
      {"numbers",
       R"({"session_token":1.5e10,"session_refresh":123456789})",
       custom,
       {"1.5e10", "15000000000", "123456789"}},
      {"a member given twice",
       R"({"session_token":"first","session_token":"second"})",
       custom,
       {"first", "second"}},
      {"nested members are not the answer's",
       R"({"x":{"session_token":"inner"},"y":["s"]})",
       custom,
       {}},
      {"values that are no token",
       R"({"session_token":{"a":"b"},"session_refresh":null})",
       custom,
       {}},
      {"blanks everywhere", " {\n \"session_token\" :\t\"s-1\" , \"b\" : [ ] } ", custom, {"s-1"}},
      {"not an object", R"(["session_token","s-1"])", custom, {}},
      {"not JSON", R"({"session_token":"s-1")", custom, {}},
      {"cut inside the token", R"({"session_token":"s-1)", custom, {}},
      {"empty", "", custom, {}},
      {"no mapping", R"({"access_token":"a-1"})", {{"ExpiresIn", "expires_in"}}, {}},
  };
  // Whole vectors are compared, so order and duplicates matter: a member given twice contributes
  // each of its values.
  for (const auto& c : cases) {
    EXPECT_EQ(answerTokenTexts(c.body, c.mapping), c.texts) << c.name;
  }
}

// responseExpiry returns the expiry the answer states, with no margin; when neither ExpiresIn nor
// ExpiresAt is mapped it returns nothing, even though the members are present.
TEST(ResponseExpiry, NothingStatedWithoutMappedMembers) {
  const json answer = json::parse(R"({"access_token":"a","expires_in":60,"expires_at":100})");
  EXPECT_FALSE(responseExpiry(answer, {{"AccessToken", "access_token"}}, kNow));
  EXPECT_EQ(responseExpiry(answer, kDefaultMapping, kNow), kNow + 60s);
  // Mapping ExpiresAt onto the expires_in member reads 60 as an absolute instant 60 s after the
  // epoch rather than as a lifetime.
  EXPECT_EQ(
      responseExpiry(json::parse(R"({"expires_in":60})"), {{"ExpiresAt", "expires_in"}}, kNow),
      SystemTime(60s));
}

// Tokens longer than 8 bytes show their first 4 bytes and their byte length, shorter ones are
// fully redacted, and an empty token prints as nothing.
TEST(TokenText, MasksTokensAndShowsAbsence) {
  Token t;
  t.AccessToken = "abcdefghijkl";
  t.RefreshToken = "short";
  t.ExpiresAt = kNow;
  EXPECT_EQ(t.toString(), "{AccessToken:abcd\u2026(len=12) RefreshToken:[REDACTED] ExpiresAt:" +
                              formatRFC3339(kNow) + "}");
  t.RefreshToken.clear();
  EXPECT_EQ(tokenText(std::make_shared<const Token>(t)),
            "{AccessToken:abcd\u2026(len=12) RefreshToken: ExpiresAt:" + formatRFC3339(kNow) + "}");
  // A null pointer prints as <nil>.
  EXPECT_EQ(tokenText(nullptr), "<nil>");
}

// Length counts bytes, not characters: 8 bytes is the longest fully redacted length and 9 the
// shortest that shows a prefix.
TEST(MaskToken, LengthRules) {
  EXPECT_EQ(maskToken(""), "");
  EXPECT_EQ(maskToken("a"), "[REDACTED]");
  EXPECT_EQ(maskToken("12345678"), "[REDACTED]");
  EXPECT_EQ(maskToken("123456789"), "1234\u2026(len=9)");
  EXPECT_EQ(maskToken("\xc3\xa9\xc3\xa9\xc3\xa9"), "[REDACTED]");  // 6 bytes
}

// toString turns numbers and strings into text and reports ok; numbers print in plain decimal, so
// 1e-7 becomes 0.0000001, and the other JSON types give empty text with ok false.
TEST(ValueConversion, ToString) {
  struct Case {
    const char* json;
    const char* text;
    bool ok;
  } cases[] = {
      {"60", "60", true},
      {"0.5", "0.5", true},
      {"1e21", "1000000000000000000000", true},
      {"1e-7", "0.0000001", true},
      {"-12.25", "-12.25", true},
      // Integers go through a double, as they would in any JSON number decoder.
      {"12345678901234567890", "12345678901234567000", true},
      {"9007199254740993", "9007199254740992", true},
      {R"("text")", "text", true},
      {R"("")", "", true},
      {"true", "", false},
      {"null", "", false},
      {"[1]", "", false},
      {"{}", "", false},
  };
  for (const auto& c : cases) {
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it prints as 9007199254740992.
    auto [text, ok] = toString(json::parse(c.json));
    EXPECT_EQ(ok, c.ok) << c.json;
    EXPECT_EQ(text, c.text) << c.json;
  }
}

// A string must hold nothing but a number literal: surrounding blanks, suffixes, hex, digit
// separators and a lone exponent or point are refused; overflow to infinity is refused while
// underflow to zero is kept, and named infinities are accepted.
TEST(ValueConversion, ToFloat64) {
  struct Case {
    const char* json;
    std::optional<double> value;
  } cases[] = {
      {"60", 60},
      {"-2.5", -2.5},
      {"18446744073709551615", 18446744073709551615.0},
      {R"("60")", 60},
      {R"("-1.5e3")", -1500},
      {R"("+2")", 2},
      {R"(".5")", 0.5},
      {R"("5.")", 5},
      {R"("1E+2")", 100},
      {R"("1e-400")", 0},
      {R"("5e-324")", 4.9406564584124654e-324},
      {R"("-0")", -0.0},
      {R"("00012")", 12},
      {R"("inf")", std::numeric_limits<double>::infinity()},
      {R"("-Infinity")", -std::numeric_limits<double>::infinity()},
      {R"(" 60")", std::nullopt},
      {R"("60 ")", std::nullopt},
      {R"("60s")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("1e400")", std::nullopt},
      {R"("-1e400")", std::nullopt},
      {R"("0x10")", std::nullopt},
      {R"("1_000")", std::nullopt},
      {R"("e5")", std::nullopt},
      {R"("1e")", std::nullopt},
      {R"(".")", std::nullopt},
      {R"("--1")", std::nullopt},
      {R"("+nan")", std::nullopt},
      {R"("1.2.3")", std::nullopt},
      {"\"nan(1)\"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = toFloat64(json::parse(c.json));
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.json;
    if (c.value) {
      EXPECT_EQ(*v, *c.value) << c.json;
      // signbit is compared as well, because -0.0 == 0.0 would let the "-0" case pass with the
      // wrong sign.
      EXPECT_EQ(std::signbit(*v), std::signbit(*c.value)) << c.json;
    }
  }
  // Plain NaN parses, unlike "+nan" and "nan(1)" above; NaN never equals itself, so it is checked
  // with isnan.
  auto nan = toFloat64(json::parse(R"("NaN")"));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  // Every JSON type other than number or string fails with the same message.
  for (const char* other : {"true", "null", "[]", "{}"}) {
    auto v = toFloat64(json::parse(other));
    ASSERT_FALSE(v) << other;
    EXPECT_EQ(v.error().message(), "cannot convert to float64");
  }
}

}  // namespace
}  // namespace tessaline
