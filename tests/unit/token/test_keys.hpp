#pragma once

// Private keys made at test time, in the PEM forms the key loader accepts.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>

namespace tessaline::testing {

using TestKey = std::shared_ptr<EVP_PKEY>;

inline TestKey generateRSAKey(unsigned bits = 2048) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits));
  if (!k) throw std::runtime_error("RSA key generation failed");
  return TestKey(k, &EVP_PKEY_free);
}

// `curve`: "P-256", "P-384" or "P-521".
inline TestKey generateECKey(const char* curve) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  if (!k) throw std::runtime_error("EC key generation failed");
  return TestKey(k, &EVP_PKEY_free);
}

// PEM of the key. `structure`: "type-specific" (PKCS #1 / SEC 1),
// "PrivateKeyInfo" (PKCS #8) or "SubjectPublicKeyInfo" (public key).
// With a passphrase the private key is encrypted.
inline std::string keyPEM(const TestKey& key, const char* structure,
                          std::string_view passphrase = {}) {
  const bool isPublic = std::string_view(structure) == "SubjectPublicKeyInfo";
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(
      key.get(), isPublic ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, "PEM", structure, nullptr);
  if (!ctx) throw std::runtime_error("no PEM encoder");
  if (!passphrase.empty()) {
    OSSL_ENCODER_CTX_set_cipher(ctx, "AES-256-CBC", nullptr);
    OSSL_ENCODER_CTX_set_passphrase(ctx, reinterpret_cast<const unsigned char*>(passphrase.data()),
                                    passphrase.size());
  }
  unsigned char* data = nullptr;
  std::size_t len = 0;
  const int ok = OSSL_ENCODER_to_data(ctx, &data, &len);
  OSSL_ENCODER_CTX_free(ctx);
  if (ok != 1) throw std::runtime_error("PEM encoding failed");
  std::string pem(reinterpret_cast<const char*>(data), len);
  OPENSSL_free(data);
  return pem;
}

inline std::string pkcs1OrSec1PEM(const TestKey& key) {
  return keyPEM(key, "type-specific");
}
inline std::string pkcs8PEM(const TestKey& key) {
  return keyPEM(key, "PrivateKeyInfo");
}
inline std::string publicPEM(const TestKey& key) {
  return keyPEM(key, "SubjectPublicKeyInfo");
}

}  // namespace tessaline::testing
