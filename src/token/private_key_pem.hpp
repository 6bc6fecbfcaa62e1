#pragma once

#include <memory>
#include <string_view>

#include <openssl/types.h>

#include "base/error.hpp"

namespace tessaline {

using PrivateKey = std::shared_ptr<EVP_PKEY>;

// Unencrypted private keys from the first PEM block of `pem`. The block's
// label is not consulted: its DER content decides.
//   RSA: PKCS #1 RSAPrivateKey or PKCS #8 PrivateKeyInfo holding an RSA key.
//   EC:  SEC 1 ECPrivateKey or PKCS #8 PrivateKeyInfo holding an EC key.
// Errors: "invalid key: Key must be a PEM encoded PKCS1 or PKCS8 key" when no
// PEM block is found; "key is not a valid RSA private key" / "key is not a
// valid ECDSA private key" when the block holds a private key of another
// kind; otherwise a text starting "failed to parse private key: ".
Result<PrivateKey> parseRSAPrivateKeyPEM(std::string_view pem);
Result<PrivateKey> parseECPrivateKeyPEM(std::string_view pem);

}  // namespace tessaline
