/*
 * Tests parseConfig, which turns configuration text into a shared Config or an error message and
 * can run an override callback before its checks. Each case merges a JSON patch into a base
 * document that loads, so a single change shows which check fires. loadError returns the message,
 * or "<loaded>" when the text wrongly loads, and load expects success. Messages carry a prefix for
 * the stage that refused the text: decoding, the relay section, the secrets managers, or the
 * remaining checks. The ConfigLoad fixture hides VAULT_ADDR so the vault address rule behaves the
 * same on every machine.
 */
#include "startup/config_parse.hpp"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

namespace tessaline {
namespace {

// A configuration that loads; each case changes it with a JSON merge patch
// (a null in the patch removes the key).
std::string patched(const char* patch) {
  // The smallest document that passes: the checks need a relay URL in the default passthrough mode
  // and a way to obtain a token, here the fixed token.
  nlohmann::json cfg = {
      {"port", 8080},
      {"relay", {{"url", "https://upstream.example.com/api"}, {"fixedtoken", "t"}}}};
  // merge_patch applies RFC 7396: objects merge key by key, null deletes a key and anything else
  // replaces it, so {"relay": {"fixedtoken": null}} drops only the token.
  cfg.merge_patch(nlohmann::json::parse(patch));
  // Serialised back to text so parseConfig is tested from raw bytes.
  return cfg.dump();
}

// Keeps VAULT_ADDR out of the process environment while a test runs.
class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved only when set, so TearDown can tell an absent variable from an empty one.
    if (const char* v = std::getenv("VAULT_ADDR")) saved_ = v;
    unsetenv("VAULT_ADDR");
  }
  void TearDown() override {
    // Restores the saved value; a variable that was absent before stays absent.
    if (saved_) setenv("VAULT_ADDR", saved_->c_str(), 1);
  }

 private:
  std::optional<std::string> saved_;
};

std::string loadError(std::string_view text) {
  auto cfg = parseConfig(text, nullptr);
  // Returning a marker string instead of asserting makes a wrongly accepted case show up as a
  // readable mismatch.
  return cfg ? std::string("<loaded>") : cfg.error().message();
}

std::shared_ptr<Config> load(std::string_view text) {
  auto cfg = parseConfig(text, nullptr);
  EXPECT_TRUE(cfg.has_value()) << text << "\n" << (cfg ? "" : cfg.error().message());
  // On failure the test is already marked failed; returning a default-constructed Config lets the
  // caller's checks run without a null dereference.
  return cfg ? *cfg : std::make_shared<Config>();
}

// Each patch breaks one rule, and some break two to show which check runs first; the cases follow
// that order, from decoding through the relay section, trusted proxies, secrets managers,
// top-level values, login, refresh, token and endpoint rules.
TEST_F(ConfigLoad, RefusesEachFaultWithItsMessage) {
  struct Case {
    // A merge patch for the base document; a null removes a base key, as in the case without
    // fixedtoken.
    const char* patch;
    // Exact expected text, prefix included; strings are reported with control bytes escaped, so a
    // NUL in a host shows as \x00.
    const char* message;
  };
  // Worked examples: the write_timeout floor is token_wait_timeout plus relay.timeout, 30 + 60 =
  // 90 with defaults or 5 + 20 = 25 when both are set, so 80 and 20 fail. relay.method is trimmed
  // and uppercased before the message, so " po st " reports "PO ST". Keys are matched by name, so
  // "Writetimeout" is unknown even though write_timeout exists. kv_version accepts only 1 and 2,
  // and a host containing DEL counts as containing a control character.
  const Case cases[] = {
      // Decoding.
      {R"({"foo": 1})", R"(failed to parse config: json: unknown field "foo")"},
      {R"({"login": {"url": "https://idp", "bogus": 1}})",
       R"(failed to parse config: json: unknown field "bogus")"},
      {R"({"server": {"read_timeout": 1, "Writetimeout": 2}})",
       R"(failed to parse config: json: unknown field "Writetimeout")"},
      {R"({"secrets_managers": {"a": {"type": "aws_secrets_manager", "aws_config": {"region": "x"}}}})",
       R"(failed to parse config: json: unknown field "aws_config")"},
      {R"({"secrets_managers": {"a": {"type": "AWS_SECRETS_MANAGER", "region": "x"}}})",
       "failed to parse config: unknown secret manager type: AWS_SECRETS_MANAGER"},
      {R"({"secrets_managers": {"a": {"region": "x"}}})",
       "failed to parse config: unknown secret manager type: "},
      {R"({"secrets_managers": {"v": {"type": "hashicorp_vault", "address": "http://v",
           "auth": {"type": "token", "tokenenv": "X"}}}})",
       R"(failed to parse config: json: unknown field "tokenenv")"},
      {R"({"port": "8080"})",
       "failed to parse config: json: cannot unmarshal string into Go struct field Config.port "
       "of type int64"},
      {R"({"relay": {"timeout": true}})",
       "failed to parse config: json: cannot unmarshal bool into Go struct field "
       "RelayConfig.relay.timeout of type int64"},
      {R"({"relay": {"headers": {"A": 1}}})",
       "failed to parse config: json: cannot unmarshal number into Go struct field "
       "RelayConfig.relay.headers of type string"},
      {R"({"trusted_proxies": "10.0.0.1"})",
       "failed to parse config: json: cannot unmarshal string into Go struct field "
       "Config.trusted_proxies of type []string"},
      {R"({"login": []})",
       "failed to parse config: json: cannot unmarshal array into Go struct field Config.login "
       "of type LoginConfig"},
      {R"({"server": {"max_header_bytes_in_flight": "64MiB"}})",
       "failed to parse config: json: cannot unmarshal string into Go struct field "
       "ServerConfig.server.max_header_bytes_in_flight of type int64"},
      {R"({"server": {"max_header_bytes_in_flight": 1.5}})",
       "failed to parse config: json: cannot unmarshal number 1.5 into Go struct field "
       "ServerConfig.server.max_header_bytes_in_flight of type int64"},
      {R"({"server": {"max_header_bytes_inflight": 1}})",
       R"(failed to parse config: json: unknown field "max_header_bytes_inflight")"},
      {R"({"login": {"jwt_claims": "x"}})",
       "failed to parse config: json: cannot unmarshal string into Go struct field "
       "LoginConfig.login.jwt_claims of type map[string]interface {}"},
      // Relay section.
      {R"({"relay": {"method": " po st "}})",
       R"(invalid relay configuration: relay.method "PO ST" is not a valid HTTP method or "inherit")"},
      {R"({"relay": {"method": "get/x"}})",
       R"(invalid relay configuration: relay.method "GET/X" is not a valid HTTP method or "inherit")"},
      {R"({"relay": {"mode": "parameter"}})",
       "invalid relay configuration: relay.allowed_hosts must list at least one host in "
       "\"parameter\" mode, otherwise callers could send the access token to any server"},
      {R"({"relay": {"mode": "parameter", "allowed_hosts": ["Example.COM", " * "]}})",
       R"(invalid relay configuration: relay.allowed_hosts[1] " * " is not a valid host)"},
      {R"({"relay": {"mode": "parameter", "allowed_hosts": ["*."]}})",
       R"(invalid relay configuration: relay.allowed_hosts[0] "*." is not a valid host)"},
      {R"({"relay": {"mode": "parameter", "allowed_hosts": ["  "]}})",
       R"(invalid relay configuration: relay.allowed_hosts[0] "  " is not a valid host)"},
      {R"({"relay": {"mode": "parameter", "allowed_hosts": ["a.com", "a.com\u0000.evil"]}})",
       R"(invalid relay configuration: relay.allowed_hosts[1] "a.com\x00.evil" is not a valid host)"},
      {R"({"relay": {"mode": "parameter", "allowed_hosts": ["a\u001fb.com"]}})",
       R"(invalid relay configuration: relay.allowed_hosts[0] "a\x1fb.com" is not a valid host)"},
      {R"({"relay": {"mode": "parameter", "allowed_hosts": ["a.com"],
           "allowed_networks": ["10.0.0.0/8", "10.0.0.0/33"]}})",
       "invalid relay configuration: relay.allowed_networks[1] \"10.0.0.0/33\" is not an IP "
       "address or CIDR range"},
      {R"({"relay": {"mode": "parameter", "allowed_hosts": ["a.com"],
           "allowed_networks": ["10.0.0.0\u0000/8"]}})",
       "invalid relay configuration: relay.allowed_networks[0] \"10.0.0.0\\x00/8\" is not an IP "
       "address or CIDR range"},
      {R"({"relay": {"url": "  "}})",
       R"(invalid relay configuration: relay.url is required in "passthrough" mode)"},
      {R"({"relay": {"mode": "Single", "url": null}})",
       R"(invalid relay configuration: relay.url is required in "single" mode)"},
      {R"({"relay": {"url": "ftp://files.example.com/x"}})",
       "invalid relay configuration: relay.url \"ftp://files.example.com/x\" must be an http:// "
       "or https:// URL"},
      {R"({"relay": {"url": "http:///path"}})",
       R"(invalid relay configuration: relay.url "http:///path" must be an http:// or https:// URL)"},
      {R"({"relay": {"url": " https://a.example.com"}})",
       "invalid relay configuration: relay.url \" https://a.example.com\" must be an http:// or "
       "https:// URL"},
      {R"({"relay": {"mode": "single", "allowed_networks": ["10.0.0.0/8"]}})",
       R"(invalid relay configuration: relay.allowed_networks only applies in "parameter" mode)"},
      {R"({"relay": {"mode": " Bogus "}})",
       "invalid relay configuration: unknown relay.mode \" Bogus \" (valid modes: single, "
       "passthrough, parameter)"},
      {R"({"relay": {"forward_headers": ["Accept", " x-api-key "]}})",
       "invalid relay configuration: relay.forward_headers must not include X-API-Key: the "
       "relay's API key is never sent upstream"},
      // The relay section is checked before the port.
      {R"({"port": 0, "relay": {"mode": "x"}})",
       "invalid relay configuration: unknown relay.mode \"x\" (valid modes: single, passthrough, "
       "parameter)"},
      // Trusted proxies, then the secrets managers.
      {R"({"trusted_proxies": ["10.0.0.1\u0000evil"]})",
       "invalid configuration: trusted_proxies[0] \"10.0.0.1\\x00evil\" is not an IP address or "
       "CIDR range"},
      {R"({"trusted_proxies": ["10.0.0.1", "10.0.0.0/33"]})",
       "invalid configuration: trusted_proxies[1] \"10.0.0.0/33\" is not an IP address or CIDR "
       "range"},
      {R"({"secrets_managers": {"env": {"type": "aws_secrets_manager"}}})",
       "invalid secrets_managers configuration: secrets_managers: \"env\" is reserved for "
       "environment variables (${env:NAME}); choose another alias"},
      {R"({"secrets_managers": {"az": {"type": "azure_key_vault"}}})",
       "invalid secrets_managers configuration: secrets_managers.az: vault_url is required"},
      {R"({"secrets_managers": {"az": {"type": "azure_key_vault", "vault_url": "https://kv",
           "tenant_id": "t", "client_id": "c"}}})",
       "invalid secrets_managers configuration: secrets_managers.az: a service principal needs "
       "tenant_id, client_id and client_secret_env"},
      {R"({"secrets_managers": {"v": {"type": "hashicorp_vault"}}})",
       "invalid secrets_managers configuration: secrets_managers.v: address is required (or set "
       "VAULT_ADDR)"},
      {R"({"secrets_managers": {"v": {"type": "hashicorp_vault", "address": "http://v",
           "kv_version": 3}}})",
       "invalid secrets_managers configuration: secrets_managers.v: kv_version must be 1 or 2"},
      {R"({"secrets_managers": {"v": {"type": "hashicorp_vault", "address": "http://v",
           "kv_version": -1}}})",
       "invalid secrets_managers configuration: secrets_managers.v: kv_version must be 1 or 2"},
      {R"({"secrets_managers": {"v": {"type": "hashicorp_vault", "address": "http://v",
           "auth": {"type": "approle", "role_id": "r"}}}})",
       "invalid secrets_managers configuration: secrets_managers.v: approle auth requires "
       "role_id and secret_id_env"},
      {R"({"secrets_managers": {"v": {"type": "hashicorp_vault", "address": "http://v",
           "auth": {"type": "kubernetes"}}}})",
       "invalid secrets_managers configuration: secrets_managers.v: kubernetes auth requires "
       "role"},
      {R"({"secrets_managers": {"v": {"type": "hashicorp_vault", "address": "http://v",
           "auth": {"type": ""}}}})",
       "invalid secrets_managers configuration: secrets_managers.v: unsupported auth type \"\" "
       "(valid: approle, token, kubernetes)"},
      // Top-level checks.
      {R"({"port": 0})", "invalid configuration: port 0 is not a valid port (1-65535)"},
      {R"({"port": 65536})", "invalid configuration: port 65536 is not a valid port (1-65535)"},
      // The listener would stop reading the host at the NUL.
      {R"({"host": "127.0.0.1\u0000evil"})",
       R"(invalid configuration: host "127.0.0.1\x00evil" contains a control character)"},
      {R"({"host": "localhost\n"})",
       R"(invalid configuration: host "localhost\n" contains a control character)"},
      {R"({"host": "\t::1"})",
       R"(invalid configuration: host "\t::1" contains a control character)"},
      {R"({"host": "a\u007fb"})",
       R"(invalid configuration: host "a\x7fb" contains a control character)"},
      {R"({"relay": {"fixedtoken": null}, "refresh": {"url": "https://idp/r"}})",
       "invalid configuration: no way to obtain an access token: set login, relay.fixedtoken, "
       "or refresh with refresh.token"},
      {R"({"tls": {"cert_file": "c.pem"}})",
       "invalid configuration: tls.cert_file and tls.key_file must be set together"},
      {R"({"tls": {"key_file": "k.pem"}})",
       "invalid configuration: tls.cert_file and tls.key_file must be set together"},
      {R"({"tls": {"min_version": "1.1"}})",
       R"(invalid configuration: tls.min_version "1.1" is not supported (valid: 1.2, 1.3))"},
      {R"({"tls": {"min_version": "TLS1.2"}})",
       R"(invalid configuration: tls.min_version "TLS1.2" is not supported (valid: 1.2, 1.3))"},
      {R"({"tls": {"min_version": " 1.2"}})",
       R"(invalid configuration: tls.min_version " 1.2" is not supported (valid: 1.2, 1.3))"},
      {R"({"token_wait_timeout": -1})",
       "invalid configuration: token_wait_timeout and max_request_body_bytes must not be "
       "negative"},
      {R"({"max_request_body_bytes": -1})",
       "invalid configuration: token_wait_timeout and max_request_body_bytes must not be "
       "negative"},
      {R"({"server": {"max_header_bytes_in_flight": -1}})",
       "invalid configuration: server.max_header_bytes_in_flight must not be negative"},
      {R"({"secrets_refresh_interval": 30})",
       "invalid configuration: secrets_refresh_interval must be 0 (off) or at least 60 seconds"},
      {R"({"secrets_refresh_interval": -1})",
       "invalid configuration: secrets_refresh_interval must be 0 (off) or at least 60 seconds"},
      {R"({"secrets_refresh_interval": 60})",
       "invalid configuration: secrets_refresh_interval is set but no secrets_managers are "
       "configured"},
      // Login section.
      {R"({"login": {"grant_type": "client_credentials"}})",
       "invalid configuration: login.url is required"},
      {R"({"login": {"url": "idp.example.com/token"}})",
       R"(invalid configuration: login.url "idp.example.com/token" must be an http:// or https:// URL)"},
      {R"({"login": {"url": "https://idp/t", "grant_type": "Password"}})",
       "invalid configuration: login.grant_type \"Password\" is not supported (valid: "
       "client_credentials, password, jwt, custom)"},
      {R"({"login": {"url": "https://idp/t", "grant_type": "client credentials"}})",
       "invalid configuration: login.grant_type \"client credentials\" is not supported (valid: "
       "client_credentials, password, jwt, custom)"},
      {R"({"login": {"url": "https://idp/t", "method": "p\tost"}})",
       R"(invalid configuration: login.method "P\tOST" is not a valid HTTP method)"},
      {R"({"login": {"url": "https://idp/t", "scope": "s", "client_auth": "post"}})",
       "invalid configuration: login.scope applies only to the client_credentials, password and "
       "jwt grants; for a custom grant put it in login.data"},
      {R"({"login": {"url": "https://idp/t", "grant_type": "custom", "audience": "a"}})",
       "invalid configuration: login.audience applies only to the client_credentials, password "
       "and jwt grants; for a custom grant put it in login.data"},
      {R"({"login": {"url": "https://idp/t", "resource": "r"}})",
       "invalid configuration: login.resource applies only to the client_credentials, password "
       "and jwt grants; for a custom grant put it in login.data"},
      {R"({"login": {"url": "https://idp/t", "client_auth": " "}})",
       "invalid configuration: login.client_auth applies only to the client_credentials, "
       "password and jwt grants; for a custom grant put it in login.data"},
      {R"({"login": {"url": "https://idp/t", "grant_type": "client_credentials",
           "client_id": "c", "client_secret": "s", "client_auth": " Header "}})",
       R"(invalid configuration: login.client_auth "header" is not supported (valid: post, basic))"},
      {R"({"login": {"url": "https://idp/t", "grant_type": "jwt", "client_auth": "post"}})",
       "invalid configuration: login.client_auth does not apply to the jwt grant, which "
       "authenticates with the signed assertion"},
      {R"({"login": {"url": "https://idp/t", "grant_type": "password", "user": "  ",
           "password": "p", "client_id": "c", "client_secret": "s"}})",
       "invalid configuration: login.user is required for the password grant"},
      {R"({"login": {"url": "https://idp/t", "grant_type": "password", "user": "u",
           "password": "p", "client_secret": "s"}})",
       "invalid configuration: login.client_id is required for the password grant"},
      {R"({"login": {"url": "https://idp/t", "grant_type": "client_credentials",
           "client_id": "c"}})",
       "invalid configuration: login.client_secret is required for the client_credentials grant"},
      {R"({"login": {"url": "https://idp/t", "timeout": -1}})",
       "invalid configuration: login retry, timeout and lifetime settings must not be negative"},
      {R"({"login": {"url": "https://idp/t", "retry_max_interval": -1}})",
       "invalid configuration: login retry, timeout and lifetime settings must not be negative"},
      {R"({"login": {"url": "https://idp/t", "jwt_lifetime": -5}})",
       "invalid configuration: login retry, timeout and lifetime settings must not be negative"},
      {R"({"login": {"url": "https://idp/t"}})",
       "invalid configuration: login.parameters must map AccessToken to a field of the token "
       "response"},
      {R"({"login": {"url": "https://idp/t", "parameters": {"AccessToken": " "}}})",
       "invalid configuration: login.parameters must map AccessToken to a field of the token "
       "response"},
      {R"({"login": {"url": "https://idp/t", "grant_type": "jwt",
           "parameters": {"accessToken": "a", "AccessToken": "a"}}})",
       "invalid configuration: login.parameters has unknown key \"accessToken\" (valid: "
       "AccessToken, RefreshToken, ExpiresIn, ExpiresAt)"},
      // Refresh and token sections.
      {R"({"refresh": {"token": "r"}})", "invalid configuration: refresh.url is required"},
      {R"({"refresh": {"url": "https://idp/r", "method": "a b"}})",
       R"(invalid configuration: refresh.method "A B" is not a valid HTTP method)"},
      {R"({"refresh": {"url": "https://idp/r", "timeout": -1}})",
       "invalid configuration: refresh.timeout must not be negative"},
      {R"({"refresh": {"url": "https://idp/r", "parameters": {"expires_in": "e"}}})",
       "invalid configuration: refresh.parameters has unknown key \"expires_in\" (valid: "
       "AccessToken, RefreshToken, ExpiresIn, ExpiresAt)"},
      {R"({"token": {"expiry_buffer": -1}})",
       "invalid configuration: token.expiry_buffer must not be negative"},
      {R"({"token": {"default_lifetime": -1}})",
       "invalid configuration: token.default_lifetime must not be negative"},
      {R"({"token": {"refresh_at": 1}})",
       "invalid configuration: token.refresh_at must be a fraction between 0 and 1, such as 0.8"},
      {R"({"token": {"refresh_at": -0.1}})",
       "invalid configuration: token.refresh_at must be a fraction between 0 and 1, such as 0.8"},
      // Defaults, logging and endpoints.
      {R"({"server": {"write_timeout": 80}})",
       "invalid configuration: server.write_timeout (80s) must be at least token_wait_timeout + "
       "relay.timeout (90s), otherwise slow but valid requests are cut off"},
      {R"({"server": {"write_timeout": 20}, "token_wait_timeout": 5, "relay": {"timeout": 20}})",
       "invalid configuration: server.write_timeout (20s) must be at least token_wait_timeout + "
       "relay.timeout (25s), otherwise slow but valid requests are cut off"},
      {R"({"log_level": "warning"})",
       R"(invalid configuration: log_level "warning" is not one of debug, info, warn or error)"},
      {R"({"log_level": " TRACE "})",
       R"(invalid configuration: log_level "trace" is not one of debug, info, warn or error)"},
      {R"({"log_format": "yaml"})",
       R"(invalid configuration: log_format "yaml" is not one of text or json)"},
      {R"({"metrics": {"path": "m"}})",
       R"(invalid configuration: metrics.path "m" must be a path starting with /)"},
      {R"({"metrics": {"path": "/a b"}})",
       R"(invalid configuration: metrics.path "/a b" must be a path starting with /)"},
      {R"({"metrics": {"path": "/{x}"}})",
       R"(invalid configuration: metrics.path "/{x}" must be a path starting with /)"},
      {R"({"health": {"liveness_path": "/h", "readiness_path": " /h "}})",
       R"(invalid configuration: health.liveness_path and health.readiness_path are both "/h")"},
      {R"({"metrics": {"path": "/readyz"}})",
       R"(invalid configuration: health.readiness_path and metrics.path are both "/readyz")"},
      {R"({"admin_port": 65536})", "invalid configuration: admin_port 65536 is not a valid port"},
      {R"({"admin_port": -1})", "invalid configuration: admin_port -1 is not a valid port"},
      {R"({"admin_port": 8080})", "invalid configuration: admin_port must differ from port (8080)"},
      {R"({"metrics": {"path": "/"}})",
       "invalid configuration: metrics.path \"/\" is the relay's own route; choose another path "
       "or set admin_port"},
  };
  // Every case starts from a fresh copy of the base document, so cases never affect each other.
  for (const Case& c : cases) {
    // Range rules seen here: port 1-65535, secrets_refresh_interval 0 or at least 60 with 60 still
    // needing a manager, token.refresh_at from 0 up to but not including 1, and admin_port outside
    // 0-65535 or equal to port refused.
    EXPECT_EQ(loadError(patched(c.patch)), c.message) << c.patch;
  }
}

// Text that fails before any field is checked: empty or blank text reads as EOF, a cut-off object
// as unexpected EOF, and anything after the closing brace is refused.
TEST_F(ConfigLoad, RefusesMalformedDocuments) {
  struct Case {
    std::string text;
    // Exact message; syntax errors name the offending character and where it was found.
    const char* message;
  };
  // Integers must be written as plain digits that fit int64: 8080.5 and 1e3 are refused for port
  // though 1e3 is whole, as is 2^63, one past the int64 maximum; 1e999 overflows the float64
  // refresh_at. A leading zero ends the number after "0", so "01" is reported at the '1'.
  const Case cases[] = {
      {"", "failed to parse config: EOF"},
      {" \n\t ", "failed to parse config: EOF"},
      {R"({"port": 8080)", "failed to parse config: unexpected EOF"},
      {R"({"port": 8080} {})",
       "failed to parse config: unexpected data after the configuration object"},
      {R"({"port": 8080}x)",
       "failed to parse config: unexpected data after the configuration object"},
      {R"({"port": 8080} ])",
       "failed to parse config: unexpected data after the configuration object"},
      {"{} \"", "failed to parse config: unexpected data after the configuration object"},
      {R"({"port": 8080.5})",
       "failed to parse config: json: cannot unmarshal number 8080.5 into Go struct field "
       "Config.port of type int64"},
      {R"({"port": 1e3})",
       "failed to parse config: json: cannot unmarshal number 1e3 into Go struct field "
       "Config.port of type int64"},
      {R"({"port": 9223372036854775808})",
       "failed to parse config: json: cannot unmarshal number 9223372036854775808 into Go "
       "struct field Config.port of type int64"},
      {R"({"token": {"refresh_at": 1e999}})",
       "failed to parse config: json: cannot unmarshal number 1e999 into Go struct field "
       "TokenConfig.token.refresh_at of type float64"},
      {"[1]", "failed to parse config: json: cannot unmarshal array into Go value of type Config"},
      {"\"x\"",
       "failed to parse config: json: cannot unmarshal string into Go value of type Config"},
      // A syntax error anywhere wins over an earlier unknown key.
      {R"({"foo": 1, "port": })",
       "failed to parse config: invalid character '}' looking for beginning of value"},
      {R"({"port": 1,})",
       "failed to parse config: invalid character '}' looking for beginning of object key "
       "string"},
      {R"({"port" 1})", "failed to parse config: invalid character '1' after object key"},
      {R"({"a": [1 2]})", "failed to parse config: invalid character '2' after array element"},
      {R"({"a": 1 "b": 2})",
       "failed to parse config: invalid character '\"' after object key:value pair"},
      {R"({"a": tru})",
       "failed to parse config: invalid character '}' in literal true "
       "(expecting 'e')"},
      {R"({"a": 01})", "failed to parse config: invalid character '1' after object key:value pair"},
      {R"({"a": -})", "failed to parse config: invalid character '}' in numeric literal"},
      {R"({"a": 1.})",
       "failed to parse config: invalid character '}' after decimal point in numeric literal"},
      {R"({"a": 1e+})",
       "failed to parse config: invalid character '}' in exponent of numeric literal"},
      {R"({"a": "\x"})", "failed to parse config: invalid character 'x' in string escape code"},
      {R"({"a": "\u12g4"})",
       "failed to parse config: invalid character 'g' in \\u hexadecimal character escape"},
      {std::string("{\"a\": \"x\ty\"}"),
       "failed to parse config: invalid character '\\t' in string literal"},
      {"\xEF\xBB\xBF{}",
       "failed to parse config: invalid character '\xC3\xAF' looking for beginning of value"},
  };
  // The whole text is syntax-checked before decoding, which is why a later syntax error is
  // reported instead of the earlier unknown key "foo".
  for (const Case& c : cases) {
    // Bytes before the opening brace are not skipped, so text starting with non-ASCII bytes fails
    // at the first one.
    EXPECT_EQ(loadError(c.text), c.message) << c.text;
  }
}

// "{}" and "null" both decode to an empty Config, and the relay section is checked first, so its
// URL rule fires before the token and port rules.
TEST_F(ConfigLoad, EmptyDocumentsNeedARelayURLFirst) {
  for (const char* text : {"{}", "null", " null \n"}) {
    EXPECT_EQ(loadError(text),
              R"(invalid relay configuration: relay.url is required in "passthrough" mode)")
        << text;
  }
}

// Values filled in when the document leaves them out, and how zero and negative values are
// treated.
TEST_F(ConfigLoad, AppliesDefaults) {
  // patched("{}") leaves the base document unchanged.
  auto cfg = load(patched("{}"));
  EXPECT_EQ(cfg->TokenWaitTimeout, 30);
  // 10 × 1048576 bytes, ten MiB.
  EXPECT_EQ(cfg->MaxRequestBodyBytes, 10485760);
  EXPECT_EQ(cfg->Relay.Timeout, 60);
  EXPECT_EQ(cfg->Relay.Method, "GET");
  EXPECT_EQ(cfg->Relay.Mode, "passthrough");
  EXPECT_EQ(cfg->Server.ReadHeaderTimeout, 10);
  EXPECT_EQ(cfg->Server.ReadTimeout, 60);
  // Matches token_wait_timeout + relay.timeout + 5: 30 + 60 + 5 = 95 here, and 5 + 20 + 5 = 30 for
  // the third document.
  EXPECT_EQ(cfg->Server.WriteTimeout, 95);
  EXPECT_EQ(cfg->Server.IdleTimeout, 120);
  EXPECT_EQ(cfg->Server.ShutdownTimeout, 15);
  EXPECT_EQ(cfg->Server.ShutdownDelay, 0);
  EXPECT_EQ(cfg->Server.MaxHeaderBytes, 1048576);
  // 64 << 20 = 67108864, 64 MiB.
  EXPECT_EQ(cfg->Server.MaxHeaderBytesInFlight, 64 << 20);
  EXPECT_EQ(cfg->LogLevel, "info");
  EXPECT_EQ(cfg->LogFormat, "text");
  // Debug follows the log level: false for "info", true once the level is "debug".
  EXPECT_FALSE(cfg->Debug);
  EXPECT_EQ(cfg->Health.LivenessPath, "/healthz");
  EXPECT_EQ(cfg->Health.ReadinessPath, "/readyz");
  EXPECT_EQ(cfg->Metrics.Path, "/metrics");
  EXPECT_FALSE(cfg->Login.has_value());
  EXPECT_TRUE(cfg->accessLog());
  // Both accessors give their defaults while the optional fields are unset; an explicit
  // expiry_buffer of 0 is kept as 0, as the decoder test shows.
  EXPECT_EQ(cfg->Token.expiryBuffer(), 10);

  // Zero or negative values in this document fall back instead of failing, each in its own way, as
  // the checks below show.
  cfg = load(patched(R"({"server": {"write_timeout": 90, "shutdown_delay": -5,
      "idle_timeout": -1, "read_timeout": 7, "max_header_bytes_in_flight": 0},
      "token_wait_timeout": 0})"));
  EXPECT_EQ(cfg->Server.MaxHeaderBytesInFlight, 64 << 20) << "0 selects the default";
  EXPECT_EQ(cfg->Server.WriteTimeout, 90);
  // -5 is clamped to 0 rather than refused or replaced by a default.
  EXPECT_EQ(cfg->Server.ShutdownDelay, 0);
  // -1 is treated as unset and replaced by the default 120.
  EXPECT_EQ(cfg->Server.IdleTimeout, 120);
  EXPECT_EQ(cfg->Server.ReadTimeout, 7);
  // 0 counts as unset here, though -1 is refused by the checks.
  EXPECT_EQ(cfg->TokenWaitTimeout, 30);

  cfg = load(patched(R"({"token_wait_timeout": 5, "relay": {"timeout": 20},
      "login": {"url": "https://idp/t", "grant_type": "client_credentials", "client_id": "c",
                "client_secret": "s"},
      "refresh": {"url": "https://idp/r", "timeout": 3}})"));
  // No write_timeout given, so it follows the derived floor: 5 + 20 + 5 = 30.
  EXPECT_EQ(cfg->Server.WriteTimeout, 30);
  // login.timeout defaults to 10 when not given; refresh keeps its explicit 3.
  EXPECT_EQ(cfg->Login->Timeout, 10);
  EXPECT_EQ(cfg->Refresh->Timeout, 3);

  cfg = load(patched(R"({"server": {"max_header_bytes_in_flight": 4096}})"));
  // A positive value is kept as written.
  EXPECT_EQ(cfg->Server.MaxHeaderBytesInFlight, 4096);
}

// Text values are trimmed and case-folded, and addresses become networks, before the checks run.
TEST_F(ConfigLoad, NormalisesSettings) {
  // Every value here carries extra whitespace or mixed case, and relay.url is empty, which
  // parameter mode allows.
  auto cfg = load(patched(R"({
    "relay": {"method": " post ", "mode": " Parameter ", "url": "",
              "allowed_hosts": [" Example.COM ", "*.Api.example.com"],
              "allowed_networks": ["10.1.2.3/8", "::1"], "url_param": "  "},
    "trusted_proxies": [" 10.0.0.1 ", "10.1.2.3/8", "fe80::1%eth0"],
    "metrics": {"path": " /m "},
    "log_level": " Debug ", "log_format": "JSON",
    "login": {"url": "https://idp/t", "grant_type": "client_credentials", "client_id": "c",
              "client_secret": "s", "client_auth": " BASIC ", "method": " post "},
    "refresh": {"url": "https://idp/r", "method": " post "}})"));
  // Methods are trimmed and uppercased, modes trimmed and lowercased.
  EXPECT_EQ(cfg->Relay.Method, "POST");
  EXPECT_EQ(cfg->Relay.Mode, "parameter");
  // A blank url_param in parameter mode becomes "external_url".
  EXPECT_EQ(cfg->Relay.URLParam, "external_url");
  // Hosts are trimmed and lowercased, wildcard prefixes included.
  EXPECT_EQ(cfg->Relay.AllowedHosts,
            (std::vector<std::string>{"example.com", "*.api.example.com"}));
  ASSERT_EQ(cfg->Relay.allowedNets.size(), 2u);
  EXPECT_EQ(cfg->Relay.allowedNets[0].toString(), "10.0.0.0/8");
  EXPECT_EQ(cfg->Relay.allowedNets[1].toString(), "::1/128");
  ASSERT_EQ(cfg->trustedNets.size(), 3u);
  EXPECT_EQ(cfg->trustedNets[0].toString(), "10.0.0.1/32");
  EXPECT_EQ(cfg->trustedNets[1].toString(), "10.0.0.0/8");
  // The zone suffix "%eth0" is dropped.
  EXPECT_EQ(cfg->trustedNets[2].toString(), "fe80::1/128");
  EXPECT_EQ(cfg->Metrics.Path, "/m");
  EXPECT_EQ(cfg->LogLevel, "debug");
  EXPECT_TRUE(cfg->Debug);
  EXPECT_EQ(cfg->LogFormat, "json");
  // client_auth is trimmed and lowercased.
  EXPECT_EQ(cfg->Login->ClientAuth, "basic");
  EXPECT_EQ(cfg->Login->Method, "POST");
  // With no parameters given, AccessToken, RefreshToken and ExpiresIn map to their usual response
  // fields and ExpiresAt is left out.
  EXPECT_EQ(cfg->Login->Parameters, (StringMap{{"AccessToken", "access_token"},
                                               {"RefreshToken", "refresh_token"},
                                               {"ExpiresIn", "expires_in"}}));
  EXPECT_EQ(cfg->Refresh->Method, "POST");
  // refresh.parameters gets the same three defaults.
  EXPECT_EQ(cfg->Refresh->Parameters.size(), 3u);

  cfg = load(patched(R"({"relay": {"method": "inherit", "url_param": "u"}})"));
  // "inherit" passes the method check and is uppercased like any method.
  EXPECT_EQ(cfg->Relay.Method, "INHERIT");
  EXPECT_EQ(cfg->Relay.URLParam, "u");  // kept as written outside parameter mode
  // None were given here, and allowed_networks applies only in parameter mode.
  EXPECT_TRUE(cfg->Relay.allowedNets.empty());
}

TEST_F(ConfigLoad, AcceptsBoundaryValues) {
  for (
      const char* patch : {
          R"({"port": 1})",
          R"({"port": 65535, "admin_port": 0})",
          R"({"host": "", "port": 1})",
          R"({"host": "::1"})",
          R"({"host": "h\u00e9\u0080.example"})",
          R"({"admin_port": 9090})",
          R"({"relay": {"url": "https://${vault:upstream}/x"}})",
          R"({"relay": {"url": "HTTPS://Example.com/a b/{c}?q=x y"}})",
          R"({"relay": {"url": "http://[::1]:8080/"}})",
          R"({"relay": {"fixedtoken": ""}, "refresh": {"url": "https://idp/r", "token": "r"}})",
          R"({"secrets_refresh_interval": 60,
               "secrets_managers": {"a": {"type": "aws_secrets_manager", "region": "eu-west-1"}}})",
          R"({"tls": {"cert_file": "c", "key_file": "k", "min_version": "1.3"}})",
          R"({"token": {"refresh_at": 0.99, "expiry_buffer": 0, "default_lifetime": 0}})",
          R"({"token": {"refresh_at": 0}})",
          R"({"health": {"enabled": false, "liveness_path": "/x", "readiness_path": "/x"},
               "metrics": {"path": "/x"}})",
          R"({"health": {"enabled": false}, "metrics": {"enabled": false, "path": "bad path"}})",
          R"({"login": {"url": "https://idp/t", "timeout": 0, "parameters": {"AccessToken": "at"}}})",
          R"({"login": {"url": "https://idp/t", "grant_type": "jwt", "jwt_issuer": "i"}})",
      }) {
    // Each patch goes on the same base document as in the refusal cases.
    auto cfg = parseConfig(patched(patch), nullptr);
    EXPECT_TRUE(cfg.has_value()) << patch << ": " << (cfg ? "" : cfg.error().message());
  }
}

// Key names match struct fields without regard to case, as "Port", "RELAY", "URL", "FixedToken"
// and "Region" show, while map keys such as header names are kept exactly.
TEST_F(ConfigLoad, DecodesKeysAndValuesLikeTheStandardDecoder) {
  // A null section or field is accepted and decodes as not set: "tls", "server", "debug" and
  // "host" here.
  auto cfg = load(R"({
    "Port": 8080, "RELAY": {"URL": "https://u.example.com", "FixedToken": "t",
      "headers": {"X-Any-Name": "v", "x-any-name": "w", "N": null},
      "parameters": {"a": "1"}},
    "access_log": false, "health": {"enabled": null}, "metrics": {"enabled": false},
    "token": {"expiry_buffer": 0, "background_refresh": false},
    "tls": null, "server": null, "debug": null, "host": null,
    "login": {"url": "https://idp/t", "grant_type": "jwt",
      "jwt_claims": {"n": 12, "s": "\u00e9\ud83d\ude00", "o": {"deep": [true, null, 1.5]}}},
    "secrets_managers": {"vault": {"type": "hashicorp_vault", "address": "http://v",
      "mount": "/kv/", "kv_version": 1, "auth": {"type": "approle", "role_id": "r",
      "secret_id_env": "SID"}}, "aws": {"type": "aws_secrets_manager", "Region": "x"}}
  })");
  EXPECT_EQ(cfg->Port, 8080);
  EXPECT_EQ(cfg->Relay.URL, "https://u.example.com");
  // Header keys differing only in case are kept apart, and a null header value becomes an empty
  // string.
  EXPECT_EQ(cfg->Relay.Headers, (StringMap{{"N", ""}, {"X-Any-Name", "v"}, {"x-any-name", "w"}}));
  // false from the document, not merely unset.
  EXPECT_EQ(cfg->AccessLog, std::optional<bool>(false));
  // An explicit null leaves the optional unset instead of setting false.
  EXPECT_FALSE(cfg->Health.Enabled.has_value());
  EXPECT_EQ(cfg->Metrics.Enabled, std::optional<bool>(false));
  // Set to 0, which differs from unset: expiryBuffer() gives 10 for unset.
  EXPECT_EQ(cfg->Token.ExpiryBuffer, std::optional<int64_t>(0));
  EXPECT_EQ(cfg->Token.BackgroundRefresh, std::optional<bool>(false));
  const nlohmann::json& claims = cfg->Login->JWTClaims;
  // Claim numbers are stored as doubles, whole numbers included.
  EXPECT_TRUE(claims["n"].is_number_float());
  EXPECT_EQ(claims["n"].get<double>(), 12.0);
  // The surrogate pair combines into one four-byte UTF-8 sequence, after the two bytes of the
  // first escape.
  EXPECT_EQ(claims["s"].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(claims["o"]["deep"], nlohmann::json::parse("[true, null, 1.5]"));
  ASSERT_EQ(cfg->SecretsManagers.size(), 2u);
  const auto& vault = *cfg->SecretsManagers.at("vault");
  EXPECT_EQ(vault.Type, "hashicorp_vault");
  ASSERT_TRUE(vault.Vault.has_value());
  // Each manager fills only the part for its type; the vault entry has no AWS part.
  EXPECT_FALSE(vault.AWS.has_value());
  // The mount is kept as written, slashes included.
  EXPECT_EQ(vault.Vault->Mount, "/kv/");
  EXPECT_EQ(vault.Vault->KVVersion, 1);
  EXPECT_EQ(vault.Vault->Auth->SecretIDEnv, "SID");
  EXPECT_EQ(cfg->SecretsManagers.at("aws")->AWS->Region, "x");

  // A null entry decodes as "not configured", which the section check refuses.
  EXPECT_EQ(loadError(R"({"port": 1, "relay": {"url": "https://a", "fixedtoken": "t"},
                         "secrets_managers": {"off": null}})"),
            "invalid secrets_managers configuration: secrets_managers.off is empty");

  // A later duplicate wins; a null after a value leaves a plain field alone.
  cfg = load(R"({"port": 1, "PORT": 8080, "relay": {"url": "https://a", "fixedtoken": "t",
                 "timeout": 7, "timeout": null}})");
  // "PORT" matches the same field as "port", and the later key wins.
  EXPECT_EQ(cfg->Port, 8080);
  // The null after 7 does not reset the value.
  EXPECT_EQ(cfg->Relay.Timeout, 7);
}

// The callback runs after decoding but before normalisation and checks: the invalid "bogus" is
// overwritten, and " WARN " is then trimmed and lowercased.
TEST_F(ConfigLoad, OverridesRunBeforeTheChecks) {
  std::string text = patched(R"({"log_level": "bogus"})");
  auto cfg = parseConfig(text, [](Config& c) { c.LogLevel = " WARN "; });
  // ASSERT stops here so *cfg is never read from a failed result.
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ((*cfg)->LogLevel, "warn");
  // An override is checked like file input, so an invalid value it sets is refused.
  auto bad = parseConfig(patched("{}"), [](Config& c) { c.LogFormat = "xml"; });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            R"(invalid configuration: log_format "xml" is not one of text or json)");
}

TEST_F(ConfigLoad, KeepsStringBytesSafe) {
  // Invalid UTF-8 and unpaired surrogates become U+FFFD instead of failing.
  auto cfg =
      load(std::string("{\"port\": 8080, \"relay\": {\"url\": \"https://a\", "
                       "\"fixedtoken\": \"t\", \"headers\": {\"A\": \"x\xFFy\", "
                       "\"B\": \"\\ud800z\", \"C\": \"\\u0000\"}}}"));
  // The invalid byte 0xFF becomes the three-byte encoding of U+FFFD; its neighbours survive.
  EXPECT_EQ(cfg->Relay.Headers.at("A"), "x\xEF\xBF\xBDy");
  // An unpaired high surrogate is replaced the same way, and the following 'z' is kept.
  EXPECT_EQ(cfg->Relay.Headers.at("B"), "\xEF\xBF\xBDz");
  EXPECT_EQ(cfg->Relay.Headers.at("C"), std::string(1, '\0'));
}

// Hostile text must be refused or loaded without crashing, hanging or unbounded recursion.
TEST_F(ConfigLoad, SurvivesHostileInput) {
  // Deep nesting is refused before anything recurses.
  for (const std::string& open : {std::string("["), std::string("{\"a\":")}) {
    // 100000 openers and no closers, so the text is also truncated; the depth message must win
    // over the end-of-input one.
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += open;
    // The message names the character that went too deep, '[' or '{'.
    EXPECT_EQ(loadError(deep), "failed to parse config: invalid character " +
                                   std::string(open == "[" ? "'['" : "'{'") +
                                   " exceeded max depth");
  }
  // Claims keep their structure up to a depth that later stages can copy
  // and write safely; deeper claims are refused.
  auto withClaim = [](int depth) {
    // depth '[' then depth ']', so a depth of 2 gives "[[]]".
    std::string claim(static_cast<std::size_t>(depth), '[');
    claim += std::string(static_cast<std::size_t>(depth), ']');
    // Inserted right after the base document's opening brace; the trailing comma joins it to the
    // base keys.
    return patched("{}").insert(1, R"("login": {"url": "https://idp/t",
        "parameters": {"AccessToken": "a"}, "jwt_claims": {"d": )" +
                                       claim + "}},");
  };
  // 100 nested arrays load and keep their structure; 101 is one too many.
  auto cfg = load(withClaim(100));
  EXPECT_TRUE(cfg->Login->JWTClaims["d"].is_array());
  EXPECT_EQ(loadError(withClaim(101)),
            "failed to parse config: login.jwt_claims values must not nest more than 100 levels "
            "deep");
  // A far deeper claim gets the same claim-specific message, not the general depth error.
  EXPECT_EQ(loadError(withClaim(9990)),
            "failed to parse config: login.jwt_claims values must not nest more than 100 levels "
            "deep");

  // Every truncation of a valid document fails with one message.
  std::string full = patched(R"({"login": {"url": "https://idp/t", "parameters":
      {"AccessToken": "a"}, "jwt_claims": {"x": [1.5e3, "\u00e9", {"k": null}]}}})");
  // n runs up to size - 2, so every prefix from empty to the one missing its last two characters
  // is tried.
  for (std::size_t n = 0; n + 1 < full.size(); ++n) {
    // The parser sees exactly the first n bytes; only failure is checked, not the wording.
    auto r = parseConfig(std::string_view(full).substr(0, n), nullptr);
    EXPECT_FALSE(r.has_value()) << n;
  }
  // Garbage bytes.
  uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed makes the 2000 mutated documents the same on
  // every run, each with four overwritten bytes; results are ignored, so the loop only has to
  // finish without crashing.
  for (int round = 0; round < 2000; ++round) {
    // Each round mutates a fresh copy of the same valid document.
    std::string junk = full;
    for (int k = 0; k < 4; ++k) {
      seed = seed * 1103515245u + 12345u;
      // The state shifted right by 8, modulo the length, picks the position; its top eight bits
      // give the new byte.
      junk[(seed >> 8) % junk.size()] = static_cast<char>(seed >> 24);
    }
    (void)parseConfig(junk, nullptr);
  }
  // A huge value loads.
  std::string big(20 << 20, 'a');
  // 20 << 20 bytes, 20 MiB, as apiKey, which reaches the APIKey field by case-insensitive
  // matching; it is inserted first in the object.
  cfg = load(patched("{}").insert(1, "\"apiKey\": \"" + big + "\","));
  // The value is kept whole at that size.
  EXPECT_EQ(cfg->APIKey.size(), big.size());
}

}  // namespace
}  // namespace tessaline
