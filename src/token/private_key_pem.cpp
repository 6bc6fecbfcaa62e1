/*
 * Parses unencrypted RSA or EC private keys from PEM text into OpenSSL EVP_PKEY handles. parseKey
 * takes the first PEM block via firstPemBlock and rejects encrypted blocks. It then decodes the
 * DER with decodeDer, first limited to the requested type's own structure and then with no limit,
 * so it can tell a key of the wrong kind from data that is no key at all. After an OpenSSL
 * failure, the thread's error queue is cleared before returning.
 */
#include "token/private_key_pem.hpp"

#include <climits>
#include <optional>
#include <string>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace tessaline {
namespace {

struct PemBlock {
  std::string label;
  std::string headers;
  std::string der;
};

struct OpenSSLFree {
  void operator()(char* p) const { OPENSSL_free(p); }
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

// The first PEM block of the text, or nothing when there is none.
std::optional<PemBlock> firstPemBlock(std::string_view text) {
  // BIO_new_mem_buf takes an int length, so texts longer than INT_MAX are refused rather than
  // truncated.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  // Ownership is taken before `ok` is checked, so the buffers are freed on the failure path as
  // well as on success.
  std::unique_ptr<char, OpenSSLFree> nameOwner(name), headerOwner(header);
  std::unique_ptr<unsigned char, OpenSSLFree> dataOwner(data);
  if (ok != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  PemBlock block;
  block.label = name ? name : "";
  block.headers = header ? header : "";
  block.der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  return block;
}

// Decodes DER as a private key, optionally in one structure and of one key
// type (OpenSSL takes the structure as a preference, not a restriction).
PrivateKey decodeDer(const std::string& der, const char* structure, const char* keyType) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, keyType,
                                                        EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (!ctx) {
    ERR_clear_error();
    return nullptr;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t left = der.size();
  const int ok = OSSL_DECODER_from_data(ctx, &in, &left);
  OSSL_DECODER_CTX_free(ctx);
  ERR_clear_error();
  if (ok != 1 || !pkey) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  // The shared_ptr owns the key and frees it with EVP_PKEY_free when the last holder releases it.
  return PrivateKey(pkey, &EVP_PKEY_free);
}

bool isEncrypted(const PemBlock& block) {
  // Covers both a PKCS #8 encrypted block and a legacy block whose headers mention encryption.
  return block.label == "ENCRYPTED PRIVATE KEY" ||
         block.headers.find("ENCRYPTED") != std::string::npos;
}

Error notPem() {
  return Error("invalid key: Key must be a PEM encoded PKCS1 or PKCS8 key");
}

Error parseError(std::string_view detail) {
  return Error("failed to parse private key: " + std::string(detail));
}

// `kind` is "RSA" or "EC". The type-specific form is PKCS #1 for RSA and
// SEC 1 for EC; PKCS #8 may hold either.
Result<PrivateKey> parseKey(std::string_view pem, const char* kind, std::string_view wrongKind,
                            std::string_view forms) {
  std::optional<PemBlock> block = firstPemBlock(pem);
  if (!block) return fail(notPem());
  if (isEncrypted(*block)) return fail(parseError("encrypted keys are not supported"));
  if (PrivateKey key = decodeDer(block->der, "type-specific", kind)) return key;
  // Example: an EC key given to parseRSAPrivateKeyPEM fails the RSA type-specific decode, decodes
  // here as EC, and so yields "key is not a valid RSA private key".
  if (PrivateKey key = decodeDer(block->der, nullptr, nullptr)) {
    if (EVP_PKEY_is_a(key.get(), kind)) return key;
    return fail(std::string(wrongKind));
  }
  return fail(parseError("not an unencrypted " + std::string(forms) + " key"));
}

}  // namespace

Result<PrivateKey> parseRSAPrivateKeyPEM(std::string_view pem) {
  return parseKey(pem, "RSA", "key is not a valid RSA private key", "PKCS #1 or PKCS #8");
}

Result<PrivateKey> parseECPrivateKeyPEM(std::string_view pem) {
  return parseKey(pem, "EC", "key is not a valid ECDSA private key", "SEC 1 or PKCS #8");
}

}  // namespace tessaline
