/*
 * Checks the relay, TLS and top-level settings and returns the first problem found as a failure
 * whose message names the setting. validateRelay and validateConfig also rewrite some fields in
 * place (case, trimming, defaults, derived networks), so callers use the normalised values
 * afterwards. minTLSVersion is shared by the TLS check and by the relay's TLS set-up.
 */
#include "startup/validate.hpp"

#include "base/text.hpp"
#include "config/config_load.hpp"
#include "config/value_checks.hpp"
#include "token/token_settings_check.hpp"

namespace tessaline {

namespace {

constexpr std::string_view modeSingle = "single";
constexpr std::string_view modePassthrough = "passthrough";
constexpr std::string_view modeParameter = "parameter";

}  // namespace

Status validateRelay(RelayConfig& relay) {
  // The method is trimmed and upper-cased before the empty check, so " get " becomes GET and a
  // blank method defaults to GET.
  relay.Method = toUpperAscii(trimSpace(relay.Method));
  if (relay.Method.empty()) relay.Method = "GET";
  if (hasMethodSeparator(relay.Method)) {
    return fail("relay.method " + quote(relay.Method) + " is not a valid HTTP method or " +
                quote("inherit"));
  }
  // The mode as written is kept for the unknown-mode message, since the field itself is rewritten
  // next.
  std::string writtenMode = relay.Mode;
  relay.Mode = toLowerAscii(trimSpace(relay.Mode));
  if (relay.Mode.empty()) relay.Mode = modePassthrough;

  if (relay.Mode == modeParameter) {
    relay.URLParam = std::string(trimSpace(relay.URLParam));
    if (relay.URLParam.empty()) relay.URLParam = "external_url";
    if (relay.AllowedHosts.empty()) {
      return fail("relay.allowed_hosts must list at least one host in " + quote(relay.Mode) +
                  " mode, otherwise callers could send the access token to any server");
    }
    for (std::size_t i = 0; i < relay.AllowedHosts.size(); ++i) {
      std::string host = toLowerAscii(trimSpace(relay.AllowedHosts[i]));
      // Entries are trimmed and lower-cased before checking; an empty entry, a bare "*" or "*."
      // and any control character are refused, and the entry's index goes into the message.
      if (host.empty() || host == "*" || host == "*." || hasControlChar(host)) {
        return fail("relay.allowed_hosts[" + std::to_string(i) + "] " +
                    quote(relay.AllowedHosts[i]) + " is not a valid host");
      }
      relay.AllowedHosts[i] = std::move(host);
    }
    // allowed_networks is parsed here into allowedNets, and a parse failure stops validation.
    auto nets = parseNetworks("relay.allowed_networks", relay.AllowedNetworks);
    if (!nets) return fail(nets.error());
    relay.allowedNets = std::move(*nets);
  } else if (relay.Mode == modeSingle || relay.Mode == modePassthrough) {
    if (trimSpace(relay.URL).empty()) {
      return fail("relay.url is required in " + quote(relay.Mode) + " mode");
    }
    if (auto st = checkURL("relay.url", relay.URL); !st) return st;
    // Outside parameter mode allowed_networks is refused rather than ignored.
    if (!relay.AllowedNetworks.empty()) {
      return fail("relay.allowed_networks only applies in " + quote(modeParameter) + " mode");
    }
  } else {
    return fail("unknown relay.mode " + quote(writtenMode) +
                " (valid modes: " + std::string(modeSingle) + ", " + std::string(modePassthrough) +
                ", " + std::string(modeParameter) + ")");
  }

  for (const std::string& header : relay.ForwardHeaders) {
    // Compared after trimming and without regard to case, so " x-api-key" is refused too.
    if (equalFoldAscii(trimSpace(header), "X-API-Key")) {
      return fail(
          "relay.forward_headers must not include X-API-Key: the relay's API key is never sent "
          "upstream");
    }
  }
  return {};
}

Result<int> minTLSVersion(const TLSConfig& tls) {
  // An empty min_version means 1.2.
  if (tls.MinVersion.empty() || tls.MinVersion == "1.2") return tlsVersion12;
  if (tls.MinVersion == "1.3") return tlsVersion13;
  return fail("tls.min_version " + quote(tls.MinVersion) + " is not supported (valid: 1.2, 1.3)");
}

Status validateTLS(const TLSConfig& tls) {
  // Setting exactly one of the two is an error; both empty means no TLS.
  if (tls.CertFile.empty() != tls.KeyFile.empty()) {
    return fail("tls.cert_file and tls.key_file must be set together");
  }
  if (auto v = minTLSVersion(tls); !v) return fail(v.error());
  return {};
}

Status validateConfig(Config& cfg) {
  if (cfg.Port < 1 || cfg.Port > 65535) {
    return fail("port " + std::to_string(cfg.Port) + " is not a valid port (1-65535)");
  }
  // The listener reads the host as a C string and so stops at a NUL, while
  // the log shows all of it: refuse what would bind one address and show another.
  if (hasControlChar(cfg.Host)) {
    return fail("host " + quote(cfg.Host) + " contains a control character");
  }
  // At least one token source is needed: a fixed token, a login section, or a refresh section with
  // a non-empty token.
  if (cfg.Relay.FixedToken.empty() && !cfg.Login && (!cfg.Refresh || cfg.Refresh->Token.empty())) {
    return fail(
        "no way to obtain an access token: set login, relay.fixedtoken, or refresh with "
        "refresh.token");
  }
  if (auto st = validateLogin(cfg.Login); !st) return st;
  if (auto st = validateRefresh(cfg.Refresh); !st) return st;
  if (auto st = validateTokenSettings(cfg.Token); !st) return st;
  if (auto st = validateTLS(cfg.TLS); !st) return st;
  if (cfg.TokenWaitTimeout < 0 || cfg.MaxRequestBodyBytes < 0) {
    return fail("token_wait_timeout and max_request_body_bytes must not be negative");
  }
  if (cfg.Server.MaxHeaderBytesInFlight < 0) {
    return fail("server.max_header_bytes_in_flight must not be negative");
  }
  constexpr int64_t minRefreshInterval = 60;
  // 0 turns refreshing off; otherwise the interval must be at least 60 seconds and secrets
  // managers must exist, so 30 fails and 60 passes.
  if (cfg.SecretsRefreshInterval != 0) {
    if (cfg.SecretsRefreshInterval < minRefreshInterval) {
      return fail("secrets_refresh_interval must be 0 (off) or at least " +
                  std::to_string(minRefreshInterval) + " seconds");
    }
    if (cfg.SecretsManagers.empty()) {
      return fail("secrets_refresh_interval is set but no secrets_managers are configured");
    }
  }
  return {};
}

}  // namespace tessaline
