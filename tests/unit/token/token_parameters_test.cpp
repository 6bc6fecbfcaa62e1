/*
 * Checks how checkTokenParameters validates a token-field mapping in place: an empty map is filled
 * with the three-entry default only when the flag allows it, a map of its own is kept unchanged,
 * and errors name the setting, then the first unknown key in byte order or a missing AccessToken.
 */
#include "token/token_parameters.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(CheckTokenParameters, FillsTheDefaultOnlyWhenAllowed) {
  StringMap empty;
  ASSERT_TRUE(checkTokenParameters("refresh.parameters", empty, true).has_value());
  EXPECT_EQ(empty, defaultTokenMapping());
  EXPECT_EQ(empty.at("AccessToken"), "access_token");
  EXPECT_EQ(empty.size(), 3u);

  StringMap custom;
  auto st = checkTokenParameters("login.parameters", custom, false);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "login.parameters must map AccessToken to a field of the token response");
  EXPECT_TRUE(custom.empty());

  // A mapping of its own is kept as written, untrimmed.
  StringMap own{{"AccessToken", " tok "}, {"ExpiresAt", "exp"}};
  ASSERT_TRUE(checkTokenParameters("login.parameters", own, true).has_value());
  EXPECT_EQ(own, (StringMap{{"AccessToken", " tok "}, {"ExpiresAt", "exp"}}));
}

// Both "zeta" and "Alpha" are unknown; "Alpha" is the one reported because 'A' sorts before 'z' by
// byte value.
TEST(CheckTokenParameters, RefusesUnknownKeysInByteOrder) {
  StringMap m{{"zeta", "z"}, {"Alpha", "a"}, {"AccessToken", "t"}};
  auto st = checkTokenParameters("refresh.parameters", m, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "refresh.parameters has unknown key \"Alpha\" (valid: AccessToken, RefreshToken, "
            "ExpiresIn, ExpiresAt)");

  StringMap quoted{{"a\"b\n", "x"}};
  st = checkTokenParameters("login.parameters", quoted, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "login.parameters has unknown key \"a\\\"b\\n\" (valid: AccessToken, RefreshToken, "
            "ExpiresIn, ExpiresAt)");

  // Even with the flag set, a non-empty map is never given the default, so a map without
  // AccessToken is an error.
  StringMap noAccess{{"RefreshToken", "r"}};
  st = checkTokenParameters("login.parameters", noAccess, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "login.parameters must map AccessToken to a field of the token response");
}

}  // namespace
}  // namespace tessaline
