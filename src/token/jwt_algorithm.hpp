#pragma once

#include <cstddef>
#include <string_view>

namespace tessaline {

enum class JWTFamily { HMAC, RSA, RSAPSS, ECDSA };

// One JWS signing algorithm of RFC 7518.
struct JWTAlgorithm {
  std::string_view name;  // "HS256", ...
  JWTFamily family;
  std::string_view digest;  // OpenSSL digest name
  std::string_view curve;   // ECDSA only: OpenSSL group name of the required curve
  std::size_t curveBytes;   // ECDSA only: size of each of R and S in the signature
};

// The supported algorithm of this upper-case name, or nullptr.
const JWTAlgorithm* findJWTAlgorithm(std::string_view name);

}  // namespace tessaline
