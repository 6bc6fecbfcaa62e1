/*
 * Starts an HTTPS server on an ephemeral loopback port with a freshly generated self-signed
 * certificate and checks it from three kinds of client. Two libcurl requests over one TLS
 * connection must both reach the handler as secure, while the tlsContext callback is asked only
 * once. A plain-HTTP request to the same port must get a 400 with a fixed plain-text body. A raw
 * socket sending bytes that are neither TLS nor HTTP must be closed unanswered, producing the only
 * entry in the error log, which is collected under a mutex and read after shutdown and loop.stop.
 */
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <future>
#include <memory>

#include "base/event_loop.hpp"
#include "server/http_server.hpp"

namespace tessaline::net {
namespace {

// A server context with a fresh self-signed P-256 certificate for 127.0.0.1.
std::shared_ptr<boost::asio::ssl::context> selfSignedContext() {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  // A new key on each call, so every run gets a distinct certificate.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  // Valid from now for 3600 seconds, long enough for the test run.
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  // A length of -1 tells OpenSSL to measure the string itself.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, and the certificate is then signed with its own key,
  // which is what makes it self-signed.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  // Both calls take their own references, so the local certificate and key can be freed right
  // after.
  SSL_CTX_use_certificate(ctx->native_handle(), cert);
  SSL_CTX_use_PrivateKey(ctx->native_handle(), key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// libcurl write callback: appends each chunk to the std::string given as CURLOPT_WRITEDATA and
// returns the full byte count, since any other return value makes curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

TEST(ServerTls, ServesOverTlsWithTheProvidedContext) {
  EventLoop loop(2);
  loop.start();
  const auto ctx = selfSignedContext();
  int provided = 0;
  std::vector<std::string> errors;
  std::mutex mu;
  ServerOptions options;
  // Port 0 lets the system choose a free port; server.port() reports it after listen.
  options.address = "127.0.0.1:0";
  options.readHeaderTimeout = std::chrono::seconds(2);
  options.tlsContext = [&] {
    ++provided;  // called on the accepting strand only
    return ctx;
  };
  // Guarded by mu since the server may call it off the test thread while the test reads the vector
  // at the end.
  options.errorLog = [&](std::string_view m) {
    std::lock_guard lock(mu);
    errors.emplace_back(m);
  };
  Server server(loop, options, syncHandler([](Exchange& ex) {
                  // The body records whether the exchange saw a TLS connection, so "secure" proves
                  // the handshake happened.
                  ex.respond(200, "text/plain", ex.secure() ? "secure" : "plain");
                }));
  ASSERT_TRUE(server.listen());
  server.start(nullptr);

  CURL* curl = curl_easy_init();
  std::string body;
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Verification is off because the certificate is self-signed and trusted by nothing.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  // Bounds each transfer so a stuck server fails the assertion instead of hanging the test.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 3000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // Two requests: the second reuses the TLS connection.
  for (int i = 0; i < 2; ++i) {
    body.clear();
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    EXPECT_EQ(body, "secure");
  }
  curl_easy_cleanup(curl);
  // One call for the one connection that carried both requests.
  EXPECT_EQ(provided, 1);

  // A plain-text request on the TLS port is told so in plain text; a client
  // that speaks neither fails the handshake, which is logged.
  CURL* plain = curl_easy_init();
  const std::string plainUrl = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  body.clear();
  curl_easy_setopt(plain, CURLOPT_URL, plainUrl.c_str());
  curl_easy_setopt(plain, CURLOPT_TIMEOUT_MS, 3000L);
  curl_easy_setopt(plain, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(plain, CURLOPT_WRITEDATA, &body);
  // curl reports CURLE_OK for an HTTP error status because CURLOPT_FAILONERROR is not set; the
  // status is checked separately.
  ASSERT_EQ(curl_easy_perform(plain), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(plain, CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(status, 400);
  // The server answers the plain request in plain text rather than dropping it, so curl can read
  // this exact body.
  EXPECT_EQ(body, "Client sent an HTTP request to an HTTPS server.\n");
  curl_easy_cleanup(plain);

  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket junk(io);
    junk.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    // These bytes form neither a TLS handshake nor an HTTP request, so the server has nothing to
    // answer.
    boost::asio::write(junk, boost::asio::buffer(std::string_view("\x01\x02\x03\x04\x05\r\n")));
    char c = 0;
    boost::system::error_code ec;
    // Blocks until the server closes the socket; the error_code overload records the end-of-file
    // or reset instead of throwing.
    junk.read_some(boost::asio::buffer(&c, 1), ec);
    EXPECT_TRUE(ec);  // closed without an answer
  }
  // The test expects shutdown to finish within the two-second deadline.
  EXPECT_TRUE(server.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)));
  loop.stop();
  std::lock_guard lock(mu);
  // Exactly one entry: the curl clients leave none, only the junk socket's failed handshake does.
  ASSERT_EQ(errors.size(), 1u);
  // Only the prefix is compared because the message goes on with the client's ephemeral port.
  EXPECT_TRUE(errors[0].starts_with("http: TLS handshake error from 127.0.0.1:")) << errors[0];
}

}  // namespace
}  // namespace tessaline::net
