/*
 * Checks that registerConfigSecrets adds a configuration's own credential fields to a
 * SecretRegistry, so that replace masks them.
 */
#include "secrets/secret_preparation.hpp"

#include <gtest/gtest.h>

#include "redact/secret_registry.hpp"

namespace tessaline {
namespace {

TEST(SecretPreparation, TheConfigurationsOwnCredentialsAreRegistered) {
  Config c;
  c.APIKey = "relay-api-key";
  c.Relay.FixedToken = "fixed-token-value";
  c.Login = LoginConfig{};
  c.Login->Password = "login-password";
  c.Login->ClientSecret = "client-secret-x";
  c.Login->AuthString = "short";  // below the length rule
  c.Refresh = RefreshConfig{};
  c.Refresh->Token = "refresh-token-0123456789";
  SecretRegistry r;
  registerConfigSecrets(c, r);
  // Values of ordinary length become [REDACTED]. The 24-byte refresh token shows as four bytes, an
  // ellipsis and its length. The short value passes through unchanged.
  EXPECT_EQ(r.replace("relay-api-key fixed-token-value login-password client-secret-x short "
                      "refresh-token-0123456789"),
            "[REDACTED] [REDACTED] [REDACTED] [REDACTED] short refr\u2026(len=24)");
}

}  // namespace
}  // namespace tessaline
