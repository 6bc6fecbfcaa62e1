#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <openssl/ssl.h>

#include "base/error.hpp"
#include "base/time_format.hpp"
#include "ops/tls_files.hpp"

namespace tessaline {

// What a successful load tells the log.
struct CertificateLoaded {
  std::string certFile;
  std::string subject;  // RFC 2253 form
  SystemTime notAfter;
};

// The relay port's certificate and key. Handshakes ask it for the pair; at
// most once every 10 seconds it compares the files' modification times with
// those of the held pair and loads them again when either changed. A pair
// that fails to load never replaces the one being served.
class CertReloader {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Hooks {
    std::function<void(const CertificateLoaded&)> loaded;
    std::function<void(const Error&)> reloadFailed;
  };

  // Makes the holder and loads the pair once; fails when that load fails.
  static Result<std::shared_ptr<CertReloader>> create(std::string certFile, std::string keyFile,
                                                      Hooks hooks, Clock clock = {});
  ~CertReloader();
  CertReloader(const CertReloader&) = delete;
  CertReloader& operator=(const CertReloader&) = delete;

  // Puts the pair in force on a handshake's connection (the per-handshake
  // certificate callback); examines the files first when 10 seconds have
  // passed since the last examination. Never fails because of a reload.
  bool applyTo(SSL* ssl);

  // Expiry of the certificate being served.
  SystemTime notAfter();

 private:
  CertReloader(std::string certFile, std::string keyFile, Hooks hooks, Clock clock);
  Status reload();  // caller holds mu_

  const std::string certFile_;
  const std::string keyFile_;
  const Hooks hooks_;
  const Clock clock_;
  std::mutex mu_;
  std::shared_ptr<const CertificatePair> pair_;
  std::filesystem::file_time_type certMod_{};
  std::filesystem::file_time_type keyMod_{};
  std::optional<std::chrono::steady_clock::time_point> checked_;
};

// Server TLS settings: the minimum version ("" or "1.2" -> TLS 1.2, "1.3")
// and the holder's certificate callback. The returned context owns a
// reference to the holder.
struct ServerTLS {
  std::shared_ptr<SSL_CTX> context;
  std::shared_ptr<CertReloader> holder;
};
Result<ServerTLS> serverTLSConfig(const std::string& certFile, const std::string& keyFile,
                                  int minVersion, CertReloader::Hooks hooks);

}  // namespace tessaline
