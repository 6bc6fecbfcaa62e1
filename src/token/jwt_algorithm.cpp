/*
 * Holds the fixed table of supported JWS algorithms and looks one up by name, handing callers a
 * pointer into static data that lives as long as the program.
 */
#include "token/jwt_algorithm.hpp"

#include <array>

namespace tessaline {
namespace {

constexpr std::array<JWTAlgorithm, 12> kAlgorithms{{
    {"HS256", JWTFamily::HMAC, "SHA256", "", 0},
    {"HS384", JWTFamily::HMAC, "SHA384", "", 0},
    {"HS512", JWTFamily::HMAC, "SHA512", "", 0},
    {"RS256", JWTFamily::RSA, "SHA256", "", 0},
    {"RS384", JWTFamily::RSA, "SHA384", "", 0},
    {"RS512", JWTFamily::RSA, "SHA512", "", 0},
    {"PS256", JWTFamily::RSAPSS, "SHA256", "", 0},
    {"PS384", JWTFamily::RSAPSS, "SHA384", "", 0},
    {"PS512", JWTFamily::RSAPSS, "SHA512", "", 0},
    {"ES256", JWTFamily::ECDSA, "SHA256", "prime256v1", 32},
    {"ES384", JWTFamily::ECDSA, "SHA384", "secp384r1", 48},
    {"ES512", JWTFamily::ECDSA, "SHA512", "secp521r1", 66},
}};

}  // namespace

// The match is exact and case-sensitive, so "hs256" finds nothing; jwtSigningKey upper-cases the
// configured name first.
const JWTAlgorithm* findJWTAlgorithm(std::string_view name) {
  for (const JWTAlgorithm& a : kAlgorithms) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

}  // namespace tessaline
