#include "ops/cert_reloader.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/x509.h>

namespace tessaline {
namespace {

namespace fs = std::filesystem;

// Makes self-signed pairs with the openssl tool in a temporary folder.
class CertFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("certs-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes <name>.crt and <name>.key with the common name `name`.
  void makePair(const std::string& name) {
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=" +
        name + " -keyout " + path(name + ".key") + " -out " + path(name + ".crt") + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Copies a file over the served one and moves its modification time on.
  void replace(const std::string& from, const std::string& to) {
    fs::copy_file(path(from), path(to), fs::copy_options::overwrite_existing);
    touch(to);
  }
  void touch(const std::string& name) {
    fs::last_write_time(path(name),
                        fs::last_write_time(path(name)) + std::chrono::seconds(++bump_));
  }

  fs::path dir_;
  int bump_ = 0;
};

std::string servedSubject(CertReloader& holder) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                        &SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  EXPECT_TRUE(holder.applyTo(ssl.get()));
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(SSL_get_certificate(ssl.get())), buf, sizeof buf);
  return buf;
}

TEST_F(CertFiles, ReloadsChangedFilesAtMostEveryTenSeconds) {
  makePair("a");
  makePair("b");
  replace("a.crt", "tls.crt");
  replace("a.key", "tls.key");
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<std::string> loaded, failed;
  CertReloader::Hooks hooks{[&](const CertificateLoaded& l) { loaded.push_back(l.subject); },
                            [&](const Error& e) { failed.push_back(e.message()); }};
  auto holder = CertReloader::create(path("tls.crt"), path("tls.key"), hooks, [&] { return now; });
  ASSERT_TRUE(holder.has_value()) << holder.error().message();
  EXPECT_EQ(loaded, std::vector<std::string>{"CN=a"});
  EXPECT_EQ(servedSubject(**holder), "/CN=a");  // first handshake examines, nothing changed
  EXPECT_EQ(loaded.size(), 1u);

  replace("b.crt", "tls.crt");
  replace("b.key", "tls.key");
  now += std::chrono::seconds(9);
  EXPECT_EQ(servedSubject(**holder), "/CN=a");  // too soon to look
  now += std::chrono::seconds(1);
  EXPECT_EQ(servedSubject(**holder), "/CN=b");
  EXPECT_EQ(loaded.back(), "CN=b");

  replace("a.crt", "tls.crt");  // certificate no longer matches the key
  now += std::chrono::seconds(10);
  EXPECT_EQ(servedSubject(**holder), "/CN=b");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], "loading the TLS certificate: tls: private key does not match public key");

  fs::remove(path("tls.key"));
  now += std::chrono::seconds(10);
  EXPECT_EQ(servedSubject(**holder), "/CN=b");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1], "tls.key_file: stat " + path("tls.key") + ": no such file or directory");

  replace("a.key", "tls.key");
  now += std::chrono::seconds(10);
  EXPECT_EQ(servedSubject(**holder), "/CN=a");
  touch("tls.crt");  // same content, new time: loaded again
  now += std::chrono::seconds(10);
  servedSubject(**holder);
  EXPECT_EQ(loaded, (std::vector<std::string>{"CN=a", "CN=b", "CN=a", "CN=a"}));
  EXPECT_GT((*holder)->notAfter(), std::chrono::system_clock::now());
}

TEST_F(CertFiles, FirstLoadFailuresAreErrors) {
  makePair("a");
  makePair("b");
  auto missing = CertReloader::create(path("none.crt"), path("a.key"), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "tls.cert_file: stat " + path("none.crt") + ": no such file or directory");
  // A certificate or key path that never ends fails at the size cap.
  using Paths = std::pair<std::string, std::string>;
  for (const auto& [cert, key] :
       {Paths{"/dev/zero", path("a.key")}, Paths{path("a.crt"), "/dev/zero"}}) {
    auto endless = serverTLSConfig(cert, key, TLS1_2_VERSION, {});
    ASSERT_FALSE(endless.has_value());
    EXPECT_EQ(endless.error().message(),
              "loading the TLS certificate: /dev/zero: file is larger than 16777216 bytes");
  }
  auto mismatch = serverTLSConfig(path("a.crt"), path("b.key"), TLS1_2_VERSION, {});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(),
            "loading the TLS certificate: tls: private key does not match public key");
  auto ok = serverTLSConfig(path("a.crt"), path("a.key"), TLS1_3_VERSION, {});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ok->context.get()), TLS1_3_VERSION);
}

}  // namespace
}  // namespace tessaline
