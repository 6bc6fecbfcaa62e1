#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time_format.hpp"
#include "config/config.hpp"
#include "token/jws_signer.hpp"

namespace tessaline {

// The algorithm named by login.jwt_algorithm (trimmed, upper-cased, "HS256"
// when empty) with its key: login.jwt_key for HMAC, the parsed PEM private
// key for RSA and ECDSA.
Result<JWTSigningKey> jwtSigningKey(const LoginConfig& login);

// The PEM text of login.jwt_private_key, or of the file login.jwt_private_key_file
// (read anew on every call). A one-line text has its "\n" sequences turned
// into line feeds. `algorithm` is the normalised name, used in messages.
Result<std::string> jwtPrivateKeyPEM(const LoginConfig& login, std::string_view algorithm);

// The form body "grant_type=...&assertion=..." carrying a freshly signed
// assertion (new "jti", "iat", "nbf" and "exp") issued at `now`.
Result<std::string> buildJWTAssertion(const LoginConfig& login, SystemTime now);
Result<std::string> buildJWTAssertion(const LoginConfig& login);

// For a "jwt" login, builds one assertion and discards it ("login: %w" on
// failure); nothing for any other grant type or an absent login section.
Status validateLoginConfig(const std::optional<LoginConfig>& login);

}  // namespace tessaline
