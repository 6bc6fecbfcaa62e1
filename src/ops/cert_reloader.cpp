/*
 * Holds a server certificate and key loaded from two files and puts them on each TLS handshake
 * through OpenSSL's certificate callback. On each handshake the callback calls applyTo, which at
 * most once per interval runs reload to compare the files' modification times and load the pair
 * again, then installs the held pair. The pair is swapped as a shared_ptr under mu_, so a
 * handshake that copied the old pair keeps it while the new one is put in place, and a failed load
 * leaves the old pair served. create loads under mu_ once, so pair_ is set whenever a holder
 * exists; serverTLSConfig builds the context and wires the callback to the holder.
 */
#include "ops/cert_reloader.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/file_read.hpp"

namespace tessaline {

namespace fs = std::filesystem;

namespace {

constexpr auto kExamineInterval = std::chrono::seconds(10);

// The key names the setting in the message, as in "tls.cert_file: stat <path>: <reason>".
Result<fs::file_time_type> modTime(const std::string& path, std::string_view key) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec) {
    return fail(std::string(key) + ": stat " + path + ": " + systemErrorText(ec.value()));
  }
  return t;
}

std::string subjectText(X509* cert) {
  // The memory BIO collects the printed name; BIO_get_mem_data gives its buffer, which has no
  // terminating NUL, hence the explicit length n.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<std::size_t>(n));
}

SystemTime notAfterOf(X509* cert) {
  std::tm tm{};
  // ASN1_TIME_to_tm yields UTC fields, and timegm reads them as UTC, so no local time zone shift
  // enters the result.
  ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

CertReloader::CertReloader(std::string certFile, std::string keyFile, Hooks hooks, Clock clock)
    : certFile_(std::move(certFile)),
      keyFile_(std::move(keyFile)),
      hooks_(std::move(hooks)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

CertReloader::~CertReloader() = default;

Result<std::shared_ptr<CertReloader>> CertReloader::create(std::string certFile,
                                                           std::string keyFile, Hooks hooks,
                                                           Clock clock) {
  // Built with new because the constructor is private and make_shared could not reach it.
  std::shared_ptr<CertReloader> holder(new CertReloader(std::move(certFile), std::move(keyFile),
                                                        std::move(hooks), std::move(clock)));
  // reload expects mu_ to be held, even though no other thread can see the holder yet.
  std::lock_guard lock(holder->mu_);
  if (auto ok = holder->reload(); !ok) return fail(ok.error());
  return holder;
}

Status CertReloader::reload() {
  auto certMod = modTime(certFile_, "tls.cert_file");
  if (!certMod) return fail(certMod.error());
  auto keyMod = modTime(keyFile_, "tls.key_file");
  if (!keyMod) return fail(keyMod.error());
  // A reload happens only when either time differs, so changing only the key file reloads too;
  // before the first load pair_ is null and the files are always read.
  if (pair_ && *certMod == certMod_ && *keyMod == keyMod_) return {};

  auto loaded = loadKeyPair(certFile_, keyFile_);
  if (!loaded) return fail(wrap("loading the TLS certificate", loaded.error()));

  // Replacing pair_ leaves the old pair alive for any handshake still holding a copy of it.
  pair_ = std::make_shared<const CertificatePair>(std::move(*loaded));
  certMod_ = *certMod;
  keyMod_ = *keyMod;
  if (hooks_.loaded) {
    // The hook runs with mu_ held, so calling notAfter or applyTo from it would block on the
    // non-recursive mutex.
    hooks_.loaded({certFile_, subjectText(pair_->leaf.get()), notAfterOf(pair_->leaf.get())});
  }
  return {};
}

bool CertReloader::applyTo(SSL* ssl) {
  std::shared_ptr<const CertificatePair> pair;
  {
    std::lock_guard lock(mu_);
    auto now = clock_();
    // The first call always examines; checked_ is set before reloading even when that fails, so a
    // failure at t=0 is retried no sooner than t=10 s.
    if (!checked_ || now - *checked_ >= kExamineInterval) {
      checked_ = now;
      // A failed reload is only reported; pair_ stays as it was.
      if (auto ok = reload(); !ok && hooks_.reloadFailed) hooks_.reloadFailed(ok.error());
    }
    // The pair is copied under the lock and installed outside it, so handshakes do not wait on
    // each other's OpenSSL calls.
    pair = pair_;
  }
  // If any step fails the callback returns 0, which makes OpenSSL fail the handshake.
  if (SSL_use_certificate(ssl, pair->leaf.get()) != 1 ||
      SSL_use_PrivateKey(ssl, pair->key.get()) != 1 ||
      SSL_set1_chain(ssl, pair->intermediates.get()) != 1) {
    // Clears this thread's OpenSSL error queue so these errors are not seen by later calls on the
    // thread.
    ERR_clear_error();
    return false;
  }
  return true;
}

SystemTime CertReloader::notAfter() {
  std::lock_guard lock(mu_);
  // pair_ is always set once create has succeeded, since reload never clears it.
  return notAfterOf(pair_->leaf.get());
}

Result<ServerTLS> serverTLSConfig(const std::string& certFile, const std::string& keyFile,
                                  int minVersion, CertReloader::Hooks hooks) {
  auto holder = CertReloader::create(certFile, keyFile, std::move(hooks));
  if (!holder) return fail(holder.error());
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  if (!ctx) return fail("tls: cannot create the server context");
  // minVersion is passed to OpenSSL unchanged, as one of its protocol version constants.
  SSL_CTX_set_min_proto_version(ctx.get(), minVersion);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The callback reaches the holder through the context's app data; the
  // returned ServerTLS keeps both alive together.
  SSL_CTX_set_app_data(ctx.get(), holder->get());
  SSL_CTX_set_cert_cb(
      ctx.get(),
      [](SSL* ssl, void*) -> int {
        auto* h = static_cast<CertReloader*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
        return h->applyTo(ssl) ? 1 : 0;
      },
      nullptr);
  return ServerTLS{std::move(ctx), std::move(*holder)};
}

}  // namespace tessaline
