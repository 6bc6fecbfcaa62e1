#include "token/jwt_assertion.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/random_id.hpp"
#include "unit/token/test_keys.hpp"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using namespace tessaline::testing;

bool isLowerHex32(std::string_view s) {
  return s.size() == 32 && std::ranges::all_of(s, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

struct Keys {
  TestKey rsa = generateRSAKey();
  TestKey rsaOther = generateRSAKey();
  TestKey p256 = generateECKey("P-256");
  TestKey p256Other = generateECKey("P-256");
  TestKey p384 = generateECKey("P-384");
  TestKey p384Other = generateECKey("P-384");
  TestKey p521 = generateECKey("P-521");
  TestKey p521Other = generateECKey("P-521");
};

const Keys& keys() {
  static const Keys k;
  return k;
}

std::string oneLine(const std::string& pem) {
  std::string out;
  for (char c : pem) out.append(c == '\n' ? "\\n" : std::string(1, c));
  return out;
}

std::string base64UrlDecode(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    throw std::runtime_error("not base64url");
  };
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : s) {
    buffer = (buffer << 6) | static_cast<unsigned>(value(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

struct Assertion {
  std::string token;
  std::string header;  // JSON text
  std::string claims;  // JSON text
  std::string signature;
};

Assertion parseBody(const std::string& body) {
  const std::string marker = "&assertion=";
  const auto at = body.find(marker);
  if (at == std::string::npos) throw std::runtime_error("no assertion in " + body);
  Assertion a;
  a.token = body.substr(at + marker.size());
  a.token = a.token.substr(0, a.token.find('&'));
  const auto dot1 = a.token.find('.');
  const auto dot2 = a.token.find('.', dot1 + 1);
  a.header = base64UrlDecode(std::string_view(a.token).substr(0, dot1));
  a.claims = base64UrlDecode(std::string_view(a.token).substr(dot1 + 1, dot2 - dot1 - 1));
  a.signature = base64UrlDecode(std::string_view(a.token).substr(dot2 + 1));
  return a;
}

LoginConfig hmacLogin(std::string algorithm = "HS256") {
  LoginConfig l;
  l.GrantType = "jwt";
  l.JWTAlgorithm = std::move(algorithm);
  l.JWTKey = "a-shared-secret-for-the-tests-0123456789";
  l.JWTIssuer = "relay-client";
  return l;
}

LoginConfig pemLogin(std::string algorithm, std::string pem) {
  LoginConfig l;
  l.GrantType = "jwt";
  l.JWTAlgorithm = std::move(algorithm);
  l.JWTPrivateKey = std::move(pem);
  l.JWTIssuer = "relay-client";
  return l;
}

class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("tessaline-jwt-" + randomID().value())) {
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path write(const std::string& name, const std::string& content) const {
    const fs::path p = path_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

fs::path verifierScript() {
  if (const char* src = std::getenv("TESSALINE_SOURCE_DIR")) {
    return fs::path(src) / "tests/unit/token/verify_jwt.py";
  }
  return fs::path(__FILE__).parent_path() / "verify_jwt.py";
}

// Debian's interpreter carries the JWS library; a python3 earlier on PATH
// (a version manager's, say) may not.
std::string python() {
  return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

TEST(JWTAssertion, EveryAlgorithmVerifiesWithAnIndependentImplementation) {
  const Keys& k = keys();
  struct Case {
    std::string alg;
    std::string pem;  // empty for HMAC
    TestKey right, wrong;
  };
  const std::vector<Case> cases = {
      {"HS256", "", nullptr, nullptr},
      {"HS384", "", nullptr, nullptr},
      {"HS512", "", nullptr, nullptr},
      {"RS256", pkcs1OrSec1PEM(k.rsa), k.rsa, k.rsaOther},
      {"RS384", pkcs8PEM(k.rsa), k.rsa, k.rsaOther},
      {"RS512", oneLine(pkcs1OrSec1PEM(k.rsa)), k.rsa, k.rsaOther},
      {"PS256", pkcs8PEM(k.rsa), k.rsa, k.rsaOther},
      {"PS384", pkcs1OrSec1PEM(k.rsa), k.rsa, k.rsaOther},
      {"PS512", oneLine(pkcs8PEM(k.rsa)), k.rsa, k.rsaOther},
      {"ES256", pkcs1OrSec1PEM(k.p256), k.p256, k.p256Other},
      {"ES384", pkcs8PEM(k.p384), k.p384, k.p384Other},
      {"ES512", oneLine(pkcs1OrSec1PEM(k.p521)), k.p521, k.p521Other},
  };
  json verifications = json::array();
  for (const Case& c : cases) {
    LoginConfig login = c.pem.empty() ? hmacLogin(c.alg) : pemLogin(c.alg, c.pem);
    login.JWTAudience = "https://idp.example/token";
    auto body = buildJWTAssertion(login);
    ASSERT_TRUE(body) << c.alg << ": " << body.error().message();
    const Assertion a = parseBody(*body);
    if (c.alg[0] == 'E') {
      // R || S, each half as long as the curve's byte size.
      const std::size_t expected = c.alg == "ES256" ? 64 : c.alg == "ES384" ? 96 : 132;
      EXPECT_EQ(a.signature.size(), expected) << c.alg;
    }
    const bool hmac = c.pem.empty();
    verifications.push_back({{"name", c.alg + " with its key"},
                             {"alg", c.alg},
                             {"token", a.token},
                             {"key_kind", hmac ? "secret" : "public_pem"},
                             {"key", hmac ? login.JWTKey : publicPEM(c.right)},
                             {"expect_valid", true}});
    verifications.push_back({{"name", c.alg + " with another key"},
                             {"alg", c.alg},
                             {"token", a.token},
                             {"key_kind", hmac ? "secret" : "public_pem"},
                             {"key", hmac ? login.JWTKey + "x" : publicPEM(c.wrong)},
                             {"expect_valid", false}});
  }
  TempDir dir;
  const fs::path casesFile = dir.write("cases.json", verifications.dump(2));
  const fs::path output = dir.path() / "output.txt";
  const std::string command = python() + " '" + verifierScript().string() + "' '" +
                              casesFile.string() + "' > '" + output.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::stringstream text;
  text << std::ifstream(output).rdbuf();
  EXPECT_EQ(status, 0) << command << "\n" << text.str();
  EXPECT_NE(text.str().find("summary: 24 of 24 cases as expected"), std::string::npos)
      << text.str();
}

TEST(JWTAssertion, HeaderAndClaimsInNameOrderWithConfiguredOverrides) {
  LoginConfig login = hmacLogin();
  login.JWTSubject = "sub-1";
  login.JWTAudience = "aud-1";
  login.JWTScope = "read";
  login.JWTKeyID = "kid-1";
  login.JWTClaims = json::parse(
      R"({"aud":["a","b"],"exp":42,"custom":{"z":1,"a":"<&>"},"ratio":1e21,"iss":"other"})");
  const SystemTime now = SystemTime(1'700'000'000s) + 900ms;
  auto body = buildJWTAssertion(login, now);
  ASSERT_TRUE(body) << body.error().message();
  const Assertion a = parseBody(*body);
  EXPECT_EQ(a.header, R"({"alg":"HS256","kid":"kid-1","typ":"JWT"})");
  const std::string jti = json::parse(a.claims).at("jti").get<std::string>();
  EXPECT_EQ(a.claims, R"({"aud":["a","b"],"custom":{"a":"\u003c\u0026\u003e","z":1},"exp":42,)"
                      R"("iat":1700000000,"iss":"other","jti":")" +
                          jti +
                          R"(","nbf":1700000000,"ratio":1e+21,"scope":"read","sub":"sub-1"})");
}

TEST(JWTAssertion, LifetimeAndIdentifiers) {
  const SystemTime now = SystemTime(1'700'000'000s);
  struct Case {
    int64_t lifetime;
    int64_t expectedExp;
  } cases[] = {{0, 1'700'000'300}, {-5, 1'700'000'300}, {60, 1'700'000'060}};
  std::set<std::string> ids;
  for (const auto& c : cases) {
    LoginConfig login = hmacLogin();
    login.JWTLifetime = c.lifetime;
    auto body = buildJWTAssertion(login, now);
    ASSERT_TRUE(body);
    const Assertion a = parseBody(*body);
    EXPECT_EQ(a.header, R"({"alg":"HS256","typ":"JWT"})");
    const json claims = json::parse(a.claims);
    EXPECT_EQ(claims.at("exp").get<int64_t>(), c.expectedExp) << c.lifetime;
    EXPECT_EQ(claims.at("iat"), claims.at("nbf"));
    EXPECT_EQ(claims.size(), 5u) << claims.dump();  // iss iat nbf exp jti
    const std::string jti = claims.at("jti").get<std::string>();
    EXPECT_TRUE(isLowerHex32(jti)) << jti;
    ids.insert(jti);
  }
  EXPECT_EQ(ids.size(), 3u);
}

TEST(JWTAssertion, GrantTypeEntry) {
  auto body = buildJWTAssertion(hmacLogin());
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->starts_with(
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=ey"))
      << *body;
  LoginConfig login = hmacLogin();
  login.JWTGrantType = "urn:custom grant";
  body = buildJWTAssertion(login);
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->starts_with("grant_type=urn%3Acustom+grant&assertion=ey")) << *body;
}

TEST(JWTAssertion, AlgorithmNameIsTrimmedAndCaseFolded) {
  auto key = jwtSigningKey(pemLogin(" rs256 ", pkcs8PEM(keys().rsa)));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->algorithm->name, "RS256");
  key = jwtSigningKey(hmacLogin(""));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->algorithm->name, "HS256");
  EXPECT_EQ(key->secret, hmacLogin().JWTKey);
}

TEST(JWTAssertion, ErrorTexts) {
  const Keys& k = keys();
  TempDir dir;
  const std::string missingFile = (dir.path() / "absent.pem").string();
  const std::string encrypted = keyPEM(k.rsa, "PrivateKeyInfo", "passphrase");
  const std::string encryptedPkcs1 = keyPEM(k.rsa, "type-specific", "passphrase");
  const std::string garbageBlock = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  const std::string rsaNotPem = "jwt_private_key is not a valid RSA private key for ";
  const std::string ecNotPem = "jwt_private_key is not a valid EC private key for ";
  struct Case {
    const char* name;
    LoginConfig login;
    std::string error;
  };
  auto withFile = [](LoginConfig l, std::string file) {
    l.JWTPrivateKey.clear();
    l.JWTPrivateKeyFile = std::move(file);
    return l;
  };
  auto withoutIssuer = [](LoginConfig l) {
    l.JWTIssuer.clear();
    return l;
  };
  const Case cases[] = {
      {"none", hmacLogin("none"), R"(unsupported jwt_algorithm "none")"},
      {"NONE padded", hmacLogin(" NONE "), R"(unsupported jwt_algorithm " NONE ")"},
      {"EdDSA", hmacLogin("EdDSA"), R"(unsupported jwt_algorithm "EdDSA")"},
      {"RS1", hmacLogin("RS1"), R"(unsupported jwt_algorithm "RS1")"},
      {"HMAC without key", pemLogin("hs384", ""), "jwt grant with HS384 requires jwt_key"},
      {"RSA without key", pemLogin(" rs256", ""),
       "jwt grant with RS256 requires jwt_private_key or jwt_private_key_file"},
      {"EC without key", pemLogin("ES512", ""),
       "jwt grant with ES512 requires jwt_private_key or jwt_private_key_file"},
      {"unreadable key file", withFile(pemLogin("RS256", ""), missingFile),
       "failed to read jwt_private_key_file: open " + missingFile + ": no such file or directory"},
      {"key file is a directory", withFile(pemLogin("RS256", ""), dir.path().string()),
       "failed to read jwt_private_key_file: read " + dir.path().string() + ": is a directory"},
      {"endless key file", withFile(pemLogin("RS256", ""), "/dev/zero"),
       "failed to read jwt_private_key_file: /dev/zero: file is larger than 16777216 bytes"},
      {"no PEM block", pemLogin("RS256", "not a key"),
       rsaNotPem + "RS256: invalid key: Key must be a PEM encoded PKCS1 or PKCS8 key"},
      {"no PEM block for EC", pemLogin("ES256", "not a key"),
       ecNotPem + "ES256: invalid key: Key must be a PEM encoded PKCS1 or PKCS8 key"},
      {"PKCS #8 EC key for RSA", pemLogin("PS256", pkcs8PEM(k.p256)),
       rsaNotPem + "PS256: key is not a valid RSA private key"},
      {"PKCS #8 RSA key for EC", pemLogin("ES256", pkcs8PEM(k.rsa)),
       ecNotPem + "ES256: key is not a valid ECDSA private key"},
      {"SEC 1 key for RSA", pemLogin("RS256", pkcs1OrSec1PEM(k.p256)),
       rsaNotPem + "RS256: key is not a valid RSA private key"},
      {"PKCS #1 key for EC", pemLogin("ES384", pkcs1OrSec1PEM(k.rsa)),
       ecNotPem + "ES384: key is not a valid ECDSA private key"},
      {"public key", pemLogin("RS256", publicPEM(k.rsa)),
       rsaNotPem + "RS256: failed to parse private key: not an unencrypted PKCS #1 or PKCS #8 key"},
      {"undecodable block", pemLogin("ES256", garbageBlock),
       ecNotPem + "ES256: failed to parse private key: not an unencrypted SEC 1 or PKCS #8 key"},
      {"encrypted PKCS #8", pemLogin("RS256", encrypted),
       rsaNotPem + "RS256: failed to parse private key: encrypted keys are not supported"},
      {"encrypted PKCS #1", pemLogin("RS256", encryptedPkcs1),
       rsaNotPem + "RS256: failed to parse private key: encrypted keys are not supported"},
      {"curve mismatch", pemLogin("ES256", pkcs8PEM(k.p384)), "failed to sign JWT: key is invalid"},
      {"curve mismatch ES512", pemLogin("ES512", pkcs1OrSec1PEM(k.p256)),
       "failed to sign JWT: key is invalid"},
      {"no issuer", withoutIssuer(hmacLogin()), "jwt grant requires jwt_issuer"},
      {"key checked before issuer", withoutIssuer(hmacLogin("bogus")),
       R"(unsupported jwt_algorithm "bogus")"},
  };
  for (const Case& c : cases) {
    auto body = buildJWTAssertion(c.login);
    ASSERT_FALSE(body) << c.name;
    EXPECT_EQ(body.error().message(), c.error) << c.name;
    auto status = validateLoginConfig(c.login);
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().message(), "login: " + c.error) << c.name;
  }
}

TEST(JWTAssertion, ValidateLoginConfigOnlyChecksJwtGrants) {
  EXPECT_TRUE(validateLoginConfig(std::nullopt));
  LoginConfig broken = hmacLogin("none");
  broken.GrantType = "client_credentials";
  EXPECT_TRUE(validateLoginConfig(broken));
  broken.GrantType = "JWT";  // compared exactly
  EXPECT_TRUE(validateLoginConfig(broken));
  EXPECT_TRUE(validateLoginConfig(hmacLogin()));
}

TEST(JWTAssertion, PrivateKeyTextAndFile) {
  const std::string pem = pkcs8PEM(keys().p256);
  // One-line keys get their line breaks back; multi-line text is kept as is.
  auto text = jwtPrivateKeyPEM(pemLogin("ES256", oneLine(pem)), "ES256");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, pem);
  const std::string multiLine = "first line\nwith \\n inside";
  text = jwtPrivateKeyPEM(pemLogin("ES256", multiLine), "ES256");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, multiLine);

  TempDir dir;
  const fs::path file = dir.write("key.pem", oneLine(pem));
  LoginConfig login = pemLogin("ES256", "");
  login.JWTPrivateKeyFile = file.string();
  EXPECT_TRUE(buildJWTAssertion(login)) << "one-line key from a file";

  // The file is read on every call: a replaced file takes effect at once.
  dir.write("key.pem", "garbage");
  auto body = buildJWTAssertion(login);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(),
            "jwt_private_key is not a valid EC private key for ES256: invalid key: Key must be a "
            "PEM encoded PKCS1 or PKCS8 key");

  // Key text wins: the file is not read at all.
  login.JWTPrivateKey = pem;
  login.JWTPrivateKeyFile = (dir.path() / "absent.pem").string();
  EXPECT_TRUE(buildJWTAssertion(login));
}

TEST(JWTAssertion, FirstPemBlockIsTheKey) {
  const Keys& k = keys();
  // Text before the block is skipped; a second block is ignored.
  const std::string pem = "comment line\n" + pkcs8PEM(k.p256) + pkcs8PEM(k.rsa);
  EXPECT_TRUE(buildJWTAssertion(pemLogin("ES256", pem)));
  auto body = buildJWTAssertion(pemLogin("RS256", pem));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(),
            "jwt_private_key is not a valid RSA private key for RS256: key is not a valid RSA "
            "private key");
}

TEST(RandomID, ThirtyTwoLowerCaseHexDigits) {
  auto a = randomID();
  auto b = randomID();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(isLowerHex32(*a)) << *a;
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace tessaline
