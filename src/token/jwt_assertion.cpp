/*
 * Builds the signed JWT bearer assertion for a "jwt" login and the form body that carries it.
 * jwtSigningKey resolves the algorithm and its key: the configured secret, or a PEM text from
 * jwtPrivateKeyPEM that it then parses. buildJWTAssertion encodes the header and claims, signs
 * them with signJWS and form-encodes the result. validateLoginConfig runs the same path once, so a
 * bad configuration shows up at load time. Nothing is kept between calls.
 */
#include "token/jwt_assertion.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "base/json_writer.hpp"
#include "base/random_id.hpp"
#include "base/text.hpp"

namespace tessaline {
namespace {

constexpr std::string_view kDefaultGrantType = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr int64_t kDefaultLifetimeSeconds = 300;

// A key pasted into one line with its line breaks written as "\n".
std::string unescapeOneLinePEM(std::string text) {
  // A text that already holds a real line feed counts as multi-line and is left alone; otherwise
  // each backslash followed by "n" becomes one line feed.
  if (text.find('\n') != std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

int64_t unixSeconds(SystemTime t) {
  // This floors rather than truncates, so an instant half a second before the epoch gives -1, not
  // 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

int64_t addSecondsSat(int64_t a, int64_t b) {
  int64_t r = 0;
  // On overflow the expiry is clamped to the int64 limit in the direction of `b` instead of
  // wrapping around to a time in the past.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

std::string headerJSON(const JWTAlgorithm& alg, const std::string& keyID) {
  std::string out;
  JsonWriter w(out);
  w.beginObject().key("alg").string(alg.name);
  // "kid" is written only when a key id is configured, so the key order is always alg, then kid if
  // present, then typ.
  if (!keyID.empty()) w.key("kid").string(keyID);
  w.key("typ").string("JWT").endObject();
  return out;
}

std::string claimsJSON(const LoginConfig& login, const std::string& jti, SystemTime now) {
  // A lifetime of zero or below falls back to 300 seconds; for example, issued 1000 with lifetime
  // 0 gives exp 1300.
  const int64_t lifetime = login.JWTLifetime > 0 ? login.JWTLifetime : kDefaultLifetimeSeconds;
  const int64_t issued = unixSeconds(now);
  nlohmann::json claims = nlohmann::json::object();
  claims["iss"] = login.JWTIssuer;
  claims["iat"] = issued;
  claims["nbf"] = issued;
  claims["exp"] = addSecondsSat(issued, lifetime);
  claims["jti"] = jti;
  if (!login.JWTSubject.empty()) claims["sub"] = login.JWTSubject;
  if (!login.JWTAudience.empty()) claims["aud"] = login.JWTAudience;
  if (!login.JWTScope.empty()) claims["scope"] = login.JWTScope;
  // Configured extra claims are applied last, so they override standard claims of the same name,
  // including iss, exp and jti.
  if (login.JWTClaims.is_object()) {
    for (auto it = login.JWTClaims.begin(); it != login.JWTClaims.end(); ++it) {
      claims[it.key()] = it.value();
    }
  }
  std::string out;
  JsonWriter(out).value(claims);
  return out;
}

}  // namespace

Result<std::string> jwtPrivateKeyPEM(const LoginConfig& login, std::string_view algorithm) {
  std::string text = login.JWTPrivateKey;
  // The inline key wins; the file is read only when jwt_private_key is empty.
  if (text.empty() && !login.JWTPrivateKeyFile.empty()) {
    auto content = readWholeFile(login.JWTPrivateKeyFile);
    if (!content) return fail(wrap("failed to read jwt_private_key_file", content.error()));
    text = std::move(*content);
  }
  if (text.empty()) {
    return fail("jwt grant with " + std::string(algorithm) +
                " requires jwt_private_key or jwt_private_key_file");
  }
  return unescapeOneLinePEM(std::move(text));
}

Result<JWTSigningKey> jwtSigningKey(const LoginConfig& login) {
  std::string name = toUpperAscii(trimSpace(login.JWTAlgorithm));
  if (name.empty()) name = "HS256";
  // "none" in any casing is refused here, and the error quotes the name as configured, not its
  // normalised form.
  const JWTAlgorithm* alg = name == "NONE" ? nullptr : findJWTAlgorithm(name);
  if (!alg) return fail("unsupported jwt_algorithm " + quote(login.JWTAlgorithm));

  JWTSigningKey key;
  key.algorithm = alg;
  if (alg->family == JWTFamily::HMAC) {
    if (login.JWTKey.empty()) return fail("jwt grant with " + name + " requires jwt_key");
    key.secret = login.JWTKey;
    return key;
  }
  // RSA and RSA-PSS both take an RSA key; only the ECDSA family parses an EC key.
  auto pem = jwtPrivateKeyPEM(login, name);
  if (!pem) return fail(pem.error());
  const bool ec = alg->family == JWTFamily::ECDSA;
  auto parsed = ec ? parseECPrivateKeyPEM(*pem) : parseRSAPrivateKeyPEM(*pem);
  if (!parsed) {
    const std::string prefix = ec ? "jwt_private_key is not a valid EC private key for "
                                  : "jwt_private_key is not a valid RSA private key for ";
    return fail(wrap(prefix + name, parsed.error()));
  }
  key.privateKey = std::move(*parsed);
  return key;
}

Result<std::string> buildJWTAssertion(const LoginConfig& login, SystemTime now) {
  // The key is checked before the issuer, so a config that is wrong in both reports the key first.
  auto key = jwtSigningKey(login);
  if (!key) return fail(key.error());
  if (login.JWTIssuer.empty()) return fail("jwt grant requires jwt_issuer");
  auto jti = randomID();
  if (!jti) return fail(wrap("failed to generate jti", jti.error()));

  // The signing input is base64url(header), a dot, then base64url(claims); the signature is
  // computed over that text before its own part is appended.
  std::string token = base64UrlEncode(headerJSON(*key->algorithm, login.JWTKeyID));
  token.push_back('.');
  token.append(base64UrlEncode(claimsJSON(login, *jti, now)));
  auto signature = signJWS(*key, token);
  if (!signature) return fail(wrap("failed to sign JWT", signature.error()));
  token.push_back('.');
  token.append(base64UrlEncode(*signature));

  const std::string_view grantType =
      login.JWTGrantType.empty() ? kDefaultGrantType : std::string_view(login.JWTGrantType);
  return "grant_type=" + formEncode(grantType) + "&assertion=" + formEncode(token);
}

Result<std::string> buildJWTAssertion(const LoginConfig& login) {
  return buildJWTAssertion(login, std::chrono::system_clock::now());
}

Status validateLoginConfig(const std::optional<LoginConfig>& login) {
  if (!login || login->GrantType != "jwt") return {};
  // Building the assertion reads the key file and draws a random jti just as a real login does, so
  // a failure in either also fails validation.
  auto assertion = buildJWTAssertion(*login);
  if (!assertion) return fail(wrap("login", assertion.error()));
  return {};
}

}  // namespace tessaline
