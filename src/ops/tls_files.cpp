/*
 * Loads PEM files with OpenSSL and checks them: CA files become a text of re-encoded certificate
 * blocks, and a certificate file with a key file become a chain and key that are checked to belong
 * together. pemCertificates is the one parser both loaders use. The OpenSSL objects are held by
 * unique_ptr with their free functions, then moved into shared_ptr when handed out in a
 * CertificatePair. The OpenSSL error queue is cleared after each step that can leave entries on
 * it.
 */
#include "ops/tls_files.hpp"

#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/file_read.hpp"

namespace tessaline {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

BioPtr memBio(const std::string& data) {
  // The BIO reads the string's bytes in place, so `data` must outlive the returned BIO.
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), &BIO_free);
}

// Every certificate in the PEM blocks of `pem`, skipping other blocks and
// blocks that do not parse.
std::vector<X509Ptr> pemCertificates(const std::string& pem) {
  std::vector<X509Ptr> certs;
  BioPtr bio = memBio(pem);
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Reading ends at the end of the input, or at the first block PEM_read_bio cannot decode.
    // Blocks with another name, or whose DER does not decode, are skipped while the loop goes on.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      // d2i_X509 advances the pointer it is given, so it gets a copy and `data` stays valid for
      // OPENSSL_free.
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) certs.emplace_back(cert, &X509_free);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The read that ends the loop leaves an error on the thread's queue even at a normal end of
  // input. Clearing it keeps it from showing up in a later, unrelated OpenSSL call.
  ERR_clear_error();
  return certs;
}

}  // namespace

Result<std::string> loadCAFile(const std::string& path) {
  auto data = readWholeFile(path);
  if (!data) return fail(wrap("ca_file", data.error()));
  std::string out;
  // Each certificate is written out again, so the result holds only certificate blocks and none of
  // the input's other text or blocks.
  for (const X509Ptr& cert : pemCertificates(*data)) {
    BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    char* p = nullptr;
    // `p` points into the BIO's own buffer, so it is copied out before the BIO is freed at the end
    // of this iteration.
    long n = BIO_get_mem_data(bio.get(), &p);
    out.append(p, static_cast<std::size_t>(n));
  }
  // An empty result covers both a file with no certificate blocks and one where none of them
  // parsed.
  if (out.empty()) return fail("ca_file " + path + " holds no PEM certificates");
  return out;
}

Result<CertificatePair> loadKeyPair(const std::string& certFile, const std::string& keyFile) {
  auto certPem = readWholeFile(certFile);
  if (!certPem) return fail(certPem.error());
  auto keyPem = readWholeFile(keyFile);
  if (!keyPem) return fail(keyPem.error());
  std::vector<X509Ptr> chain = pemCertificates(*certPem);
  if (chain.empty()) {
    // The messages tell apart input with no PEM block at all from input whose PEM blocks hold no
    // certificate.
    if (certPem->find("-----BEGIN") == std::string::npos) {
      return fail("tls: failed to find any PEM data in certificate input");
    }
    return fail("tls: failed to find \"CERTIFICATE\" PEM block in certificate input");
  }
  BioPtr bio = memBio(*keyPem);
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  ERR_clear_error();
  if (!key) {
    if (keyPem->find("-----BEGIN") == std::string::npos) {
      return fail("tls: failed to find any PEM data in key input");
    }
    return fail("tls: failed to parse private key");
  }
  // Only the first certificate, taken as the leaf, is checked against the key. The check fails
  // when its public key is not the key's.
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return fail("tls: private key does not match public key");
  }
  CertificatePair pair;
  // release hands each certificate from the unique_ptr to its new owner. The stack's deleter frees
  // the intermediates pushed into it, which follow in file order.
  pair.leaf = std::shared_ptr<X509>(chain.front().release(), &X509_free);
  pair.intermediates = std::shared_ptr<STACK_OF(X509)>(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
  for (std::size_t i = 1; i < chain.size(); ++i)
    sk_X509_push(pair.intermediates.get(), chain[i].release());
  pair.key = std::shared_ptr<EVP_PKEY>(key.release(), &EVP_PKEY_free);
  return pair;
}

// Each check runs only when its path is set, and a certificate error is reported before the CA
// file is looked at.
Status checkTLSFiles(const Config& config) {
  if (!config.TLS.CertFile.empty()) {
    if (auto ok = loadKeyPair(config.TLS.CertFile, config.TLS.KeyFile); !ok) {
      return fail(wrap("loading the TLS certificate", ok.error()));
    }
  }
  if (!config.CAFile.empty()) {
    if (auto ca = loadCAFile(config.CAFile); !ca) return fail(ca.error());
  }
  return {};
}

}  // namespace tessaline
