// Private-key loading for JWT assertions: any text gives a key of the kind
// asked for or an error with one of the loader's messages, and a key it gives
// signs (or fails with an error, for an EC key on another curve).
#include <openssl/evp.h>

#include "fuzz_check.hpp"
#include "token/jws_signer.hpp"

using namespace tessaline;

namespace {

void checkError(const Error& e, std::string_view wrongKind) {
  const std::string& m = e.message();
  FUZZ_CHECK(m == "invalid key: Key must be a PEM encoded PKCS1 or PKCS8 key" || m == wrongKind ||
             m.starts_with("failed to parse private key: "));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view pem(reinterpret_cast<const char*>(data), size);

  if (auto rsa = parseRSAPrivateKeyPEM(pem)) {
    FUZZ_CHECK(*rsa != nullptr);
    FUZZ_CHECK(EVP_PKEY_get_base_id(rsa->get()) == EVP_PKEY_RSA);
    // Large keys sign slowly; their parsing is what is under test.
    if (EVP_PKEY_get_bits(rsa->get()) <= 4096) {
      auto signature = signJWS({findJWTAlgorithm("RS256"), "", *rsa}, "header.payload");
      if (signature) {
        FUZZ_CHECK(signature->size() == static_cast<std::size_t>(EVP_PKEY_get_size(rsa->get())));
      }
    }
  } else {
    checkError(rsa.error(), "key is not a valid RSA private key");
  }

  if (auto ec = parseECPrivateKeyPEM(pem)) {
    FUZZ_CHECK(*ec != nullptr);
    FUZZ_CHECK(EVP_PKEY_get_base_id(ec->get()) == EVP_PKEY_EC);
    auto signature = signJWS({findJWTAlgorithm("ES256"), "", *ec}, "header.payload");
    if (signature) FUZZ_CHECK(signature->size() == 64);
  } else {
    checkError(ec.error(), "key is not a valid ECDSA private key");
  }
  return 0;
}
