/*
 * Validates the login, refresh and token sections of a configuration and normalises them in place,
 * returning the first failure found. The login checks run in a fixed order: URL, grant type,
 * method, the form-only settings of custom grants, client_auth, the credentials each grant
 * requires, non-negative numbers and finally the response mapping.
 */
#include "token/token_settings_check.hpp"

#include <string>

#include "base/text.hpp"
#include "config/value_checks.hpp"
#include "token/token_parameters.hpp"

namespace tessaline {

namespace {

bool isCustomGrant(std::string_view grant) {
  // An empty grant type is handled exactly like "custom".
  return grant.empty() || grant == "custom";
}

}  // namespace

Status validateLogin(std::optional<LoginConfig>& login) {
  if (!login) return {};
  LoginConfig& l = *login;
  if (auto st = checkURL("login.url", l.URL); !st) return st;
  const std::string& grant = l.GrantType;
  if (!isCustomGrant(grant) && grant != "client_credentials" && grant != "password" &&
      grant != "jwt") {
    return fail("login.grant_type " + quote(grant) +
                " is not supported (valid: client_credentials, password, jwt, custom)");
  }
  if (auto st = normaliseMethod("login.method", l.Method); !st) return st;
  // This check runs before client_auth is trimmed, so a custom grant also rejects a client_auth of
  // whitespace only.
  if (isCustomGrant(grant)) {
    const std::pair<std::string_view, const std::string*> formSettings[] = {
        {"scope", &l.Scope},
        {"audience", &l.Audience},
        {"resource", &l.Resource},
        {"client_auth", &l.ClientAuth},
    };
    for (const auto& [key, value] : formSettings) {
      if (!value->empty()) {
        return fail("login." + std::string(key) +
                    " applies only to the client_credentials, password and jwt grants; for a "
                    "custom grant put it in login.data");
      }
    }
  }
  // The value is trimmed and lower-cased before the comparison, so " Basic " is stored as basic.
  l.ClientAuth = toLowerAscii(trimSpace(l.ClientAuth));
  if (!l.ClientAuth.empty()) {
    if (l.ClientAuth != "post" && l.ClientAuth != "basic") {
      return fail("login.client_auth " + quote(l.ClientAuth) +
                  " is not supported (valid: post, basic)");
    }
    if (grant == "jwt") {
      return fail(
          "login.client_auth does not apply to the jwt grant, which authenticates with the "
          "signed assertion");
    }
  }
  // Only the password and client_credentials grants have required fields here; the jwt and custom
  // grants require none.
  std::vector<std::pair<std::string_view, const std::string*>> required;
  if (grant == "password") {
    required = {{"user", &l.User},
                {"password", &l.Password},
                {"client_id", &l.ClientID},
                {"client_secret", &l.ClientSecret}};
  } else if (grant == "client_credentials") {
    required = {{"client_id", &l.ClientID}, {"client_secret", &l.ClientSecret}};
  }
  for (const auto& [key, value] : required) {
    // Values of whitespace only count as missing.
    if (trimSpace(*value).empty()) {
      return fail("login." + std::string(key) + " is required for the " + grant + " grant");
    }
  }
  if (l.RetryAttempts < 0 || l.RetryInterval < 0 || l.RetryMaxInterval < 0 || l.Timeout < 0 ||
      l.JWTLifetime < 0) {
    return fail("login retry, timeout and lifetime settings must not be negative");
  }
  // Custom grants get no default mapping, so their login.parameters must map AccessToken
  // explicitly. The other grants get the default when the mapping is empty.
  return checkTokenParameters("login.parameters", l.Parameters, !isCustomGrant(grant));
}

Status validateRefresh(std::optional<RefreshConfig>& refresh) {
  if (!refresh) return {};
  RefreshConfig& r = *refresh;
  if (auto st = checkURL("refresh.url", r.URL); !st) return st;
  if (auto st = normaliseMethod("refresh.method", r.Method); !st) return st;
  if (r.Timeout < 0) return fail("refresh.timeout must not be negative");
  // The refresh mapping always falls back to the default when it is empty.
  return checkTokenParameters("refresh.parameters", r.Parameters, true);
}

Status validateTokenSettings(const TokenConfig& token) {
  if (token.ExpiryBuffer && *token.ExpiryBuffer < 0) {
    return fail("token.expiry_buffer must not be negative");
  }
  if (token.DefaultLifetime < 0) return fail("token.default_lifetime must not be negative");
  // refresh_at must lie in [0, 1). A value of 0 is accepted, and refreshDue then floors the due
  // time at one second after issue.
  if (token.RefreshAt < 0 || token.RefreshAt >= 1) {
    return fail("token.refresh_at must be a fraction between 0 and 1, such as 0.8");
  }
  return {};
}

}  // namespace tessaline
