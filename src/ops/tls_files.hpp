#pragma once

#include <memory>
#include <string>

#include <openssl/x509.h>

#include "base/error.hpp"
#include "config/config.hpp"

namespace tessaline {

// Reads a CA file and returns the PEM text of every certificate found in it
// (blocks that are not certificates, or do not parse, are skipped). The
// outbound client adds these to the system's trusted roots.
Result<std::string> loadCAFile(const std::string& path);

// Checks that the server certificate and key load as a pair and that the CA
// file holds certificates, without starting anything.
Status checkTLSFiles(const Config& config);

// A certificate chain (leaf first) with its private key.
struct CertificatePair {
  std::shared_ptr<X509> leaf;
  std::shared_ptr<STACK_OF(X509)> intermediates;
  std::shared_ptr<EVP_PKEY> key;
};

// Loads a certificate chain and its private key and checks that they belong
// together. Used by the check above and by the server's certificate holder.
Result<CertificatePair> loadKeyPair(const std::string& certFile, const std::string& keyFile);

}  // namespace tessaline
