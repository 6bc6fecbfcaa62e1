#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "token/jwt_algorithm.hpp"
#include "token/private_key_pem.hpp"

namespace tessaline {

// An algorithm with the key it signs with: `secret` for the HMAC algorithms,
// `privateKey` for the RSA and ECDSA ones.
struct JWTSigningKey {
  const JWTAlgorithm* algorithm = nullptr;
  std::string secret;
  PrivateKey privateKey;
};

// The JWS signature bytes (RFC 7515/7518) over `signingInput`: HMAC, RSASSA-
// PKCS1-v1_5, RSASSA-PSS with MGF1 of the same hash and a salt as long as
// the hash, or ECDSA as R || S, each padded to the curve size. An ECDSA key
// on another curve than the algorithm's fails with "key is invalid".
Result<std::string> signJWS(const JWTSigningKey& key, std::string_view signingInput);

}  // namespace tessaline
