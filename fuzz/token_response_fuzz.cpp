// Token-endpoint answers: any body gives a token or an error; a token holds
// the answer's access token, both values are registered for masking (access
// token first), the expiry never lies past what the answer stated, and the
// token's text form never shows a value it masks.
#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "redact/token_mask.hpp"
#include "token/token_response.hpp"

using namespace tessaline;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Fields in(data, size);
  const unsigned names = in.choice(2);
  const std::string_view body = in.rest();

  const StringMap mapping = names == 0 ? StringMap{{"AccessToken", "access_token"},
                                                   {"RefreshToken", "refresh_token"},
                                                   {"ExpiresIn", "expires_in"},
                                                   {"ExpiresAt", "expires_at"}}
                                       : StringMap{{"AccessToken", "data"}, {"ExpiresAt", "exp"}};
  TokenConfig settings;
  const SystemTime now = SystemTime(std::chrono::seconds(1'700'000'000));

  auto answer = decodeTokenAnswer(body);
  if (!answer) return 0;
  FUZZ_CHECK(answer->is_object());
  std::vector<std::string> registered;
  auto token = extractToken(
      *answer, mapping, settings, [&](std::string_view v) { registered.emplace_back(v); }, now);
  if (!token) {
    FUZZ_CHECK(registered.empty());
    return 0;
  }
  const Token& t = **token;
  FUZZ_CHECK(answer->contains(mapping.at("AccessToken")));
  FUZZ_CHECK(registered.size() == 2 && registered[0] == t.AccessToken &&
             registered[1] == t.RefreshToken);
  FUZZ_CHECK(t.IssuedAt == now);
  if (auto stated = responseExpiry(*answer, mapping, now)) {
    FUZZ_CHECK(t.ExpiresAt <= *stated);
  } else {
    FUZZ_CHECK(t.ExpiresAt == now + std::chrono::seconds(settings.defaultLifetime()));
  }

  // The text form, with values long enough to be masked, shows neither.
  Token bare = t;
  bare.AccessToken.clear();
  bare.RefreshToken.clear();
  const std::string frame = bare.toString();
  const std::string text = t.toString();
  for (const std::string& value : {t.AccessToken, t.RefreshToken}) {
    // (A value that itself looks like a mask, "abcd…(len=16) ", shows in any text form.)
    if (value.size() > 8 && frame.find(value) == std::string::npos &&
        value.find("…") == std::string::npos) {
      FUZZ_CHECK(text.find(value) == std::string::npos);
    }
  }
  return 0;
}
