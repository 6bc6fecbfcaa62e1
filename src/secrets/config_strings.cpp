/*
 * Walks every configurable string of a record with one visitor. Each helper below takes one part
 * of the record, and forEachConfigString calls them in schema order. The visitor gets a reference,
 * so it may change each string in place. The walk itself adds and removes no elements, so
 * addresses taken during a visit stay valid after it.
 */
#include "secrets/config_strings.hpp"

namespace tessaline {

namespace {

using Visit = std::function<void(std::string&)>;

void strings(std::vector<std::string>& list, const Visit& visit) {
  for (std::string& s : list) visit(s);
}

void values(StringMap& map, const Visit& visit) {
  for (auto& [key, value] : map) visit(value);
}

// Recurses through arrays and objects. Iterating an object yields its member values, so keys are
// left alone, and numbers, booleans and null are skipped.
void json(nlohmann::json& value, const Visit& visit) {
  if (value.is_string()) {
    visit(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (nlohmann::json& element : value) json(element, visit);
  }
}

void login(LoginConfig& l, const Visit& visit) {
  // The pointer list fixes the order: the plain fields first, then the claims, body, method, URL
  // and the two maps.
  for (std::string* s : {&l.User,
                         &l.Password,
                         &l.AuthString,
                         &l.ClientID,
                         &l.ClientSecret,
                         &l.GrantType,
                         &l.Scope,
                         &l.Audience,
                         &l.Resource,
                         &l.ClientAuth,
                         &l.JWTKey,
                         &l.JWTIssuer,
                         &l.JWTAudience,
                         &l.JWTGrantType,
                         &l.JWTAlgorithm,
                         &l.JWTPrivateKey,
                         &l.JWTPrivateKeyFile,
                         &l.JWTKeyID,
                         &l.JWTSubject,
                         &l.JWTScope}) {
    visit(*s);
  }
  json(l.JWTClaims, visit);
  visit(l.Data);
  visit(l.Method);
  visit(l.URL);
  values(l.Headers, visit);
  values(l.Parameters, visit);
}

void refresh(RefreshConfig& r, const Visit& visit) {
  visit(r.Token);
  visit(r.Data);
  visit(r.Method);
  visit(r.URL);
  values(r.Headers, visit);
  values(r.Parameters, visit);
}

void relay(RelayConfig& r, const Visit& visit) {
  visit(r.Mode);
  visit(r.URLParam);
  strings(r.AllowedHosts, visit);
  strings(r.AllowedNetworks, visit);
  visit(r.URL);
  visit(r.Data);
  visit(r.Method);
  visit(r.FixedToken);
  visit(r.Type);
  strings(r.ForwardHeaders, visit);
  strings(r.StripHeaders, visit);
  values(r.Headers, visit);
  values(r.Parameters, visit);
}

void manager(SecretsManagerConfig& m, const Visit& visit) {
  visit(m.Type);
  // Optional back-end sections are visited only when present; Type is visited whatever its value.
  if (m.AWS) {
    visit(m.AWS->Region);
    visit(m.AWS->Profile);
  }
  if (m.Vault) {
    VaultConfig& v = *m.Vault;
    visit(v.Address);
    visit(v.Namespace);
    visit(v.Mount);
    if (v.Auth) {
      VaultAuthConfig& a = *v.Auth;
      for (std::string* s :
           {&a.Type, &a.Mount, &a.RoleID, &a.SecretIDEnv, &a.TokenEnv, &a.Role, &a.TokenPath}) {
        visit(*s);
      }
    }
  }
  if (m.Azure) {
    AzureConfig& a = *m.Azure;
    for (std::string* s : {&a.VaultURL, &a.TenantID, &a.ClientID, &a.ClientSecretEnv}) visit(*s);
  }
}

}  // namespace

// Top-level strings come first, then the optional login and refresh sections, the always-present
// relay section, and the rest.
void forEachConfigString(Config& c, const Visit& visit) {
  visit(c.Host);
  visit(c.APIKey);
  if (c.Login) login(*c.Login, visit);
  if (c.Refresh) refresh(*c.Refresh, visit);
  relay(c.Relay, visit);
  visit(c.LogFile);
  visit(c.LogLevel);
  visit(c.LogFormat);
  // A null entry has nothing to visit; validateSecretsManagers reports such an entry as an error.
  for (auto& [alias, entry] : c.SecretsManagers) {
    if (entry) manager(*entry, visit);
  }
  strings(c.TrustedProxies, visit);
  visit(c.Health.LivenessPath);
  visit(c.Health.ReadinessPath);
  visit(c.Metrics.Path);
  visit(c.TLS.CertFile);
  visit(c.TLS.KeyFile);
  visit(c.TLS.MinVersion);
  visit(c.CAFile);
}

}  // namespace tessaline
