/*
 * Computes the raw signature bytes of a JWS signing input with OpenSSL. signJWS first checks that
 * the key matches its algorithm's family, then signs with a one-shot HMAC for secrets or a digest
 * signature for private keys. RSA-PSS sets its padding and salt on the signing context, and ECDSA
 * output is converted from DER to the fixed-size R || S form. Each failure returns an error
 * instead of a signature.
 */
#include "token/jws_signer.hpp"

#include <memory>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "base/openssl_error.hpp"

namespace tessaline {
namespace {

std::string digestName(const JWTAlgorithm& alg) {
  return std::string(alg.digest);
}

Result<std::string> signHMAC(const JWTSigningKey& key, std::string_view input) {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t outLen = 0;
  const std::string digest = digestName(*key.algorithm);
  // One-shot HMAC with the algorithm's digest; out has room for the largest digest, so outLen
  // always fits within it.
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, digest.c_str(), nullptr, key.secret.data(),
                 key.secret.size(), reinterpret_cast<const unsigned char*>(input.data()),
                 input.size(), out, sizeof out, &outLen)) {
    return fail(takeOpenSSLError("HMAC failed"));
  }
  return std::string(reinterpret_cast<const char*>(out), outLen);
}

// A digest signature in the key's native encoding (DER for ECDSA).
Result<std::vector<unsigned char>> digestSign(const JWTSigningKey& key, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) return fail(takeOpenSSLError("out of memory"));
  // pctx belongs to ctx and is freed with it, so it needs no release of its own.
  EVP_PKEY_CTX* pctx = nullptr;
  const std::string digest = digestName(*key.algorithm);
  if (EVP_DigestSignInit_ex(ctx.get(), &pctx, digest.c_str(), nullptr, nullptr,
                            key.privateKey.get(), nullptr) != 1) {
    return fail(takeOpenSSLError("signer set-up failed"));
  }
  if (key.algorithm->family == JWTFamily::RSAPSS &&
      (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
    return fail(takeOpenSSLError("PSS set-up failed"));
  }
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  std::size_t len = 0;
  // The first call, with no buffer, gives the largest possible length; the second signs, and the
  // resize trims to the real length, which for DER ECDSA can be shorter.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, data, input.size()) != 1) {
    return fail(takeOpenSSLError("signing failed"));
  }
  std::vector<unsigned char> sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data, input.size()) != 1) {
    return fail(takeOpenSSLError("signing failed"));
  }
  sig.resize(len);
  return sig;
}

bool onCurve(const EVP_PKEY* pkey, std::string_view curve) {
  if (!EVP_PKEY_is_a(pkey, "EC")) return false;
  char name[64];
  std::size_t len = 0;
  // The key's group name must equal the algorithm's curve name exactly.
  if (EVP_PKEY_get_group_name(pkey, name, sizeof name, &len) != 1) return false;
  return std::string_view(name, len) == curve;
}

// JWS carries ECDSA signatures as R || S of fixed size, not as DER.
Result<std::string> rawECDSASignature(const std::vector<unsigned char>& der, std::size_t half) {
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())), &ECDSA_SIG_free);
  if (!sig) return fail(takeOpenSSLError("malformed ECDSA signature"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  // Each value is left-padded with zeros to half bytes, r then s; with half 32 the result is 64
  // bytes.
  std::string out(2 * half, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  // BN_bn2binpad fails when a value needs more than half bytes.
  if (BN_bn2binpad(r, buf, static_cast<int>(half)) < 0 ||
      BN_bn2binpad(s, buf + half, static_cast<int>(half)) < 0) {
    return fail("ECDSA signature does not fit the curve size");
  }
  return out;
}

}  // namespace

Result<std::string> signJWS(const JWTSigningKey& key, std::string_view signingInput) {
  if (!key.algorithm) return fail("key is invalid");
  const JWTAlgorithm& alg = *key.algorithm;
  if (alg.family == JWTFamily::HMAC) {
    // An HMAC key needs a non-empty secret; the other families need a private key.
    if (key.secret.empty()) return fail("key is invalid");
    return signHMAC(key, signingInput);
  }
  if (!key.privateKey) return fail("key is invalid");
  if (alg.family == JWTFamily::ECDSA) {
    // An ECDSA key must be EC on the algorithm's curve, and every other non-HMAC family must have
    // an RSA key.
    if (!onCurve(key.privateKey.get(), alg.curve)) return fail("key is invalid");
  } else if (!EVP_PKEY_is_a(key.privateKey.get(), "RSA")) {
    return fail("key is invalid");
  }
  auto sig = digestSign(key, signingInput);
  if (!sig) return fail(sig.error());
  // RSA signatures are returned as OpenSSL produced them.
  if (alg.family == JWTFamily::ECDSA) return rawECDSASignature(*sig, alg.curveBytes);
  return std::string(reinterpret_cast<const char*>(sig->data()), sig->size());
}

}  // namespace tessaline
