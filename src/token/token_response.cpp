/*
 * Turns a token-endpoint answer into a Token. decodeTokenAnswer parses the body. extractToken
 * reads the mapped access and refresh members and sets ExpiresAt, either from responseExpiry less
 * a safety margin or from the default lifetime. answerTokenTexts lists every spelling of the token
 * values so they can be masked. Time arithmetic runs on 64-bit nanosecond counts through
 * saturating helpers, so oversized values pin to the range ends.
 */
#include "token/token_response.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/saturating_time.hpp"
#include "config/json_scan.hpp"
#include "token/value_conversion.hpp"

namespace tessaline {
namespace {

using Nanos = std::chrono::nanoseconds;
using Rep = Nanos::rep;
constexpr Rep kNanosPerSecond = 1'000'000'000;

// Instants are nanosecond counts in 64 bits; answers and settings can name
// values far outside that range, so arithmetic on them saturates.
constexpr Rep kMax = std::numeric_limits<Rep>::max();

Rep nanosOf(SystemTime t) {
  return std::chrono::duration_cast<Nanos>(t.time_since_epoch()).count();
}

SystemTime instantOf(Rep nanos) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(Nanos(nanos)));
}

const nlohmann::json* member(const nlohmann::json& answer, const std::string& name) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find(name);
  return it == answer.end() ? nullptr : &*it;
}

// Unix seconds, truncated toward zero; values beyond the representable range
// are pinned to its ends.
std::optional<SystemTime> unixSeconds(double f) {
  if (std::isnan(f)) return std::nullopt;
  const double whole = std::trunc(f);
  // `limit` is the largest whole number of seconds whose nanosecond count fits in 64 bits, about
  // 9.22e9 seconds. Values beyond it pin to max or min.
  constexpr double limit = static_cast<double>(kMax / kNanosPerSecond);
  if (whole > limit) return SystemTime::max();
  if (whole < -limit) return SystemTime::min();
  return instantOf(saturatingSeconds(static_cast<Rep>(whole)).count());
}

// Calls `visit(name, value)` for every member of the top-level object of
// `body`, with the name unquoted and the value as written.
template <class Visit>
void forEachMember(std::string_view body, const Visit& visit) {
  // The body must first pass scanValue as one JSON value, so the positional walk below only steps
  // through text that the scanner accepted.
  if (!jsonscan::scanValue(body)) return;
  std::size_t pos = jsonscan::skipSpace(body, 0);
  if (pos >= body.size() || body[pos] != '{') return;
  pos = jsonscan::skipSpace(body, pos + 1);
  while (pos < body.size() && body[pos] == '"') {
    const std::size_t nameEnd = jsonscan::stringEnd(body, pos);
    const std::string name = jsonscan::unquote(body.substr(pos, nameEnd - pos));
    pos = jsonscan::skipSpace(body, nameEnd) + 1;  // past the colon
    pos = jsonscan::skipSpace(body, pos);
    const std::size_t valueEnd = jsonscan::valueEnd(body, pos);
    visit(name, body.substr(pos, valueEnd - pos));
    pos = jsonscan::skipSpace(body, valueEnd);
    if (pos >= body.size() || body[pos] != ',') break;
    pos = jsonscan::skipSpace(body, pos + 1);
  }
}

}  // namespace

std::vector<std::string> answerTokenTexts(std::string_view body, const StringMap& mapping) {
  std::vector<std::string> texts;
  for (std::string_view role : {"AccessToken", "RefreshToken"}) {
    auto key = mapping.find(std::string(role));
    if (key == mapping.end()) continue;
    // The raw text is scanned rather than the parsed object, so every occurrence of a repeated
    // member is seen; a parsed object keeps only one value per name.
    forEachMember(body, [&](const std::string& name, std::string_view written) {
      if (name != key->second) return;
      const auto value = nlohmann::json::parse(written, nullptr, false);
      auto [text, ok] = toString(value);
      if (!ok) return;
      std::string_view raw = written;
      // Strips the quotes of a string value but leaves its escapes. For example, written "a\/b"
      // gives raw a\/b while the decoded text is a/b, so both are collected.
      if (raw.size() >= 2 && raw.front() == '"') raw = raw.substr(1, raw.size() - 2);
      if (raw != text) texts.emplace_back(raw);
      texts.push_back(std::move(text));
    });
  }
  return texts;
}

std::optional<nlohmann::json> decodeTokenAnswer(std::string_view body) {
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  // A literal null becomes an empty object, so extractToken later reports the missing access-token
  // field instead of a decode failure.
  if (value.is_null()) return nlohmann::json::object();
  if (!value.is_object()) return std::nullopt;
  return value;
}

std::optional<SystemTime> responseExpiry(const nlohmann::json& answer, const StringMap& mapping,
                                         SystemTime now) {
  if (auto key = mapping.find("ExpiresIn"); key != mapping.end()) {
    if (const nlohmann::json* value = member(answer, key->second)) {
      // For example, expires_in 3600 gives now plus 3.6e12 ns. A value of 0 or less, or of 1e9 or
      // more, falls through to ExpiresAt.
      if (auto f = toFloat64(*value); f && *f > 0 && *f < 1e9) {
        const auto span = static_cast<Rep>(*f * static_cast<double>(kNanosPerSecond));
        return instantOf(saturatingAdd(nanosOf(now), span));
      }
    }
  }
  if (auto key = mapping.find("ExpiresAt"); key != mapping.end()) {
    if (const nlohmann::json* value = member(answer, key->second)) {
      // A value that toFloat64 accepts is read as Unix seconds; otherwise only a string in RFC
      // 3339 form counts.
      if (auto f = toFloat64(*value)) return unixSeconds(*f);
      SystemTime parsed;
      if (value->is_string() && parseRFC3339(value->get_ref<const std::string&>(), parsed)) {
        return parsed;
      }
    }
  }
  return std::nullopt;
}

Result<TokenPtr> extractToken(const nlohmann::json& answer, const StringMap& mapping,
                              const TokenConfig& settings, const TokenRegistrar& registerToken,
                              SystemTime now) {
  auto accessKey = mapping.find("AccessToken");
  if (accessKey == mapping.end()) return fail("no mapping for AccessToken provided");
  const std::string& accessName = accessKey->second;
  const nlohmann::json* accessValue = member(answer, accessName);
  if (!accessValue) return fail("response missing field " + accessName);
  auto [accessToken, accessOk] = toString(*accessValue);
  if (!accessOk) return fail("invalid type for field " + accessName);

  auto token = std::make_shared<Token>();
  token->AccessToken = std::move(accessToken);
  if (auto refreshKey = mapping.find("RefreshToken"); refreshKey != mapping.end()) {
    if (const nlohmann::json* value = member(answer, refreshKey->second)) {
      auto [refreshToken, ok] = toString(*value);
      // A refresh token of an unreadable type is dropped, and RefreshToken keeps its default.
      if (ok) token->RefreshToken = std::move(refreshToken);
    }
  }

  token->IssuedAt = now;
  const Rep issued = nanosOf(now);
  if (auto stated = responseExpiry(answer, mapping, now)) {
    const Rep expiry = nanosOf(*stated);
    // The margin is the expiry buffer, capped at half the stated lifetime. For example, a 3600 s
    // lifetime with a 60 s buffer gives expiry minus 60 s, while a 60 s lifetime caps the margin
    // at 30 s. Clamping at zero leaves an expiry already in the past unchanged.
    Rep half = saturatingSub(expiry, issued) / 2;
    if (half < 0) half = 0;
    const Rep buffer = saturatingSeconds(settings.expiryBuffer()).count();
    const Rep margin = buffer < half ? buffer : half;
    token->ExpiresAt = instantOf(saturatingSub(expiry, margin));
  } else {
    token->ExpiresAt =
        instantOf(saturatingAdd(issued, saturatingSeconds(settings.defaultLifetime()).count()));
  }

  // With an empty registrar, nothing is registered.
  if (registerToken) {
    registerToken(token->AccessToken);
    registerToken(token->RefreshToken);
  }
  return TokenPtr(std::move(token));
}

}  // namespace tessaline
