/*
 * Hashes both keys with SHA-256 and compares the digests with OpenSSL's CRYPTO_memcmp, so unequal
 * lengths never cut the comparison short.
 */
#include "relay/api_key.hpp"

#include <array>

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace tessaline {

namespace {

std::array<unsigned char, SHA256_DIGEST_LENGTH> digest(std::string_view s) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out.data());
  return out;
}

}  // namespace

bool apiKeyMatches(std::string_view received, std::string_view configured) {
  const auto a = digest(received);
  const auto b = digest(configured);
  // Both digests share one fixed size, so a.size() covers each.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tessaline
