/*
 * Gives each configuration record its JSON key list by specialising Schema, pairing every key with
 * the member it fills, and adds the decoding of the secrets_managers map. Each entry there is
 * decoded in two passes over the same text: the first reads only "type", which picks one of three
 * closed key sets and the optional sub-record they write into, and the second decodes the whole
 * object against that set. decodeConfig and decodeSecretsManager are the entry points: each scans
 * one JSON value, then decodes it.
 */
#include "config/config_decode.hpp"

#include <string>

#include "base/text.hpp"
#include "config/json_decoder.hpp"

// The schemas: each record's name in messages and its keys.
namespace tessaline::config_decoding {

template <>
struct Schema<ServerConfig> {
  static constexpr std::string_view name = "ServerConfig";
  static const FieldList<ServerConfig>& fields() {
    using R = ServerConfig;
    // A function-local static: built once on first use, with initialisation made thread-safe by
    // the language, and handed out by reference; every Schema here follows this pattern.
    static const FieldList<R> list = {
        field("read_header_timeout", &R::ReadHeaderTimeout),
        field("read_timeout", &R::ReadTimeout),
        field("write_timeout", &R::WriteTimeout),
        field("idle_timeout", &R::IdleTimeout),
        field("shutdown_timeout", &R::ShutdownTimeout),
        field("shutdown_delay", &R::ShutdownDelay),
        field("max_header_bytes", &R::MaxHeaderBytes),
        field("max_header_bytes_in_flight", &R::MaxHeaderBytesInFlight),
    };
    return list;
  }
};

template <>
struct Schema<RelayConfig> {
  static constexpr std::string_view name = "RelayConfig";
  static const FieldList<RelayConfig>& fields() {
    using R = RelayConfig;
    // Key spellings are the file format: "fixedtoken" and "pushheaders" have no underscore, unlike
    // the others, and allowedNets has no key since it is derived from allowed_networks.
    static const FieldList<R> list = {
        field("mode", &R::Mode),
        field("url_param", &R::URLParam),
        field("allowed_hosts", &R::AllowedHosts),
        field("allowed_networks", &R::AllowedNetworks),
        field("url", &R::URL),
        field("data", &R::Data),
        field("method", &R::Method),
        field("fixedtoken", &R::FixedToken),
        field("type", &R::Type),
        field("pushheaders", &R::PushHeaders),
        field("forward_headers", &R::ForwardHeaders),
        field("strip_headers", &R::StripHeaders),
        field("headers", &R::Headers),
        field("parameters", &R::Parameters),
        field("timeout", &R::Timeout),
        field("follow_redirects", &R::FollowRedirects),
    };
    return list;
  }
};

template <>
struct Schema<LoginConfig> {
  static constexpr std::string_view name = "LoginConfig";
  static const FieldList<LoginConfig>& fields() {
    using R = LoginConfig;
    // jwt_claims fills an nlohmann::json member, so its content is taken without a fixed key set.
    static const FieldList<R> list = {
        field("user", &R::User),
        field("password", &R::Password),
        field("authstring", &R::AuthString),
        field("client_id", &R::ClientID),
        field("client_secret", &R::ClientSecret),
        field("grant_type", &R::GrantType),
        field("scope", &R::Scope),
        field("audience", &R::Audience),
        field("resource", &R::Resource),
        field("client_auth", &R::ClientAuth),
        field("jwt_key", &R::JWTKey),
        field("jwt_issuer", &R::JWTIssuer),
        field("jwt_audience", &R::JWTAudience),
        field("jwt_grant_type", &R::JWTGrantType),
        field("jwt_algorithm", &R::JWTAlgorithm),
        field("jwt_private_key", &R::JWTPrivateKey),
        field("jwt_private_key_file", &R::JWTPrivateKeyFile),
        field("jwt_key_id", &R::JWTKeyID),
        field("jwt_subject", &R::JWTSubject),
        field("jwt_scope", &R::JWTScope),
        field("jwt_lifetime", &R::JWTLifetime),
        field("jwt_claims", &R::JWTClaims),
        field("data", &R::Data),
        field("method", &R::Method),
        field("url", &R::URL),
        field("headers", &R::Headers),
        field("parameters", &R::Parameters),
        field("retry_attempts", &R::RetryAttempts),
        field("retry_interval", &R::RetryInterval),
        field("retry_max_interval", &R::RetryMaxInterval),
        field("timeout", &R::Timeout),
    };
    return list;
  }
};

template <>
struct Schema<RefreshConfig> {
  static constexpr std::string_view name = "RefreshConfig";
  static const FieldList<RefreshConfig>& fields() {
    using R = RefreshConfig;
    static const FieldList<R> list = {
        field("token", &R::Token),     field("data", &R::Data),
        field("method", &R::Method),   field("url", &R::URL),
        field("headers", &R::Headers), field("parameters", &R::Parameters),
        field("timeout", &R::Timeout),
    };
    return list;
  }
};

template <>
struct Schema<TokenConfig> {
  static constexpr std::string_view name = "TokenConfig";
  static const FieldList<TokenConfig>& fields() {
    using R = TokenConfig;
    // expiry_buffer and background_refresh fill optional members, which is what lets TokenConfig's
    // accessors tell a given 0 or false from an absent key.
    static const FieldList<R> list = {
        field("expiry_buffer", &R::ExpiryBuffer),
        field("default_lifetime", &R::DefaultLifetime),
        field("background_refresh", &R::BackgroundRefresh),
        field("refresh_at", &R::RefreshAt),
    };
    return list;
  }
};

template <>
struct Schema<TLSConfig> {
  static constexpr std::string_view name = "TLSConfig";
  static const FieldList<TLSConfig>& fields() {
    using R = TLSConfig;
    static const FieldList<R> list = {
        field("cert_file", &R::CertFile),
        field("key_file", &R::KeyFile),
        field("min_version", &R::MinVersion),
    };
    return list;
  }
};

template <>
struct Schema<HealthConfig> {
  static constexpr std::string_view name = "HealthConfig";
  static const FieldList<HealthConfig>& fields() {
    using R = HealthConfig;
    static const FieldList<R> list = {
        field("enabled", &R::Enabled),
        field("liveness_path", &R::LivenessPath),
        field("readiness_path", &R::ReadinessPath),
    };
    return list;
  }
};

template <>
struct Schema<MetricsConfig> {
  static constexpr std::string_view name = "MetricsConfig";
  static const FieldList<MetricsConfig>& fields() {
    using R = MetricsConfig;
    static const FieldList<R> list = {
        field("enabled", &R::Enabled),
        field("path", &R::Path),
    };
    return list;
  }
};

template <>
struct Schema<VaultAuthConfig> {
  static constexpr std::string_view name = "VaultAuthConfig";
  static const FieldList<VaultAuthConfig>& fields() {
    using R = VaultAuthConfig;
    static const FieldList<R> list = {
        field("type", &R::Type),
        field("mount", &R::Mount),
        field("role_id", &R::RoleID),
        field("secret_id_env", &R::SecretIDEnv),
        field("token_env", &R::TokenEnv),
        field("role", &R::Role),
        field("token_path", &R::TokenPath),
    };
    return list;
  }
};

template <>
struct Schema<Config> {
  static constexpr std::string_view name = "Config";
  static const FieldList<Config>& fields() {
    using R = Config;
    // apiKey is the only camel-case key; secrets_managers goes through the map decoder defined
    // below.
    static const FieldList<R> list = {
        field("port", &R::Port),
        field("host", &R::Host),
        field("apiKey", &R::APIKey),
        field("login", &R::Login),
        field("refresh", &R::Refresh),
        field("relay", &R::Relay),
        field("debug", &R::Debug),
        field("logfile", &R::LogFile),
        field("log_level", &R::LogLevel),
        field("log_format", &R::LogFormat),
        field("access_log", &R::AccessLog),
        field("secrets_managers", &R::SecretsManagers),
        field("token_wait_timeout", &R::TokenWaitTimeout),
        field("max_request_body_bytes", &R::MaxRequestBodyBytes),
        field("server", &R::Server),
        field("trusted_proxies", &R::TrustedProxies),
        field("admin_port", &R::AdminPort),
        field("health", &R::Health),
        field("metrics", &R::Metrics),
        field("token", &R::Token),
        field("secrets_refresh_interval", &R::SecretsRefreshInterval),
        field("tls", &R::TLS),
        field("ca_file", &R::CAFile),
    };
    return list;
  }
};

// A "secrets_managers" entry is flat: "type" beside the keys of that type.
// Each known type has its own closed key set over the one in-memory record.
template <typename Section, typename Member>
Field<SecretsManagerConfig> entryField(std::string_view name,
                                       std::optional<Section> SecretsManagerConfig::*section,
                                       Member Section::*member) {
  // The lambda captures both member pointers and writes through value(), so the section must
  // already be emplaced or std::bad_optional_access is thrown; decodeEntry emplaces it before the
  // second pass. Example: entryField("region", &E::AWS, &AWSConfig::Region) decodes into
  // r.AWS->Region.
  return {name, [section, member](Decoder& d, SecretsManagerConfig& r) {
            return d.decode(((r.*section).value()).*member);
          }};
}

// type is listed in every set so that the second pass, which decodes the whole object, accepts the
// key it already read.
const FieldList<SecretsManagerConfig>& awsEntryFields() {
  using E = SecretsManagerConfig;
  static const FieldList<E> list = {
      field("type", &E::Type),
      entryField("region", &E::AWS, &AWSConfig::Region),
      entryField("profile", &E::AWS, &AWSConfig::Profile),
  };
  return list;
}

const FieldList<SecretsManagerConfig>& vaultEntryFields() {
  using E = SecretsManagerConfig;
  static const FieldList<E> list = {
      field("type", &E::Type),
      entryField("address", &E::Vault, &VaultConfig::Address),
      entryField("namespace", &E::Vault, &VaultConfig::Namespace),
      entryField("mount", &E::Vault, &VaultConfig::Mount),
      entryField("kv_version", &E::Vault, &VaultConfig::KVVersion),
      entryField("auth", &E::Vault, &VaultConfig::Auth),
  };
  return list;
}

const FieldList<SecretsManagerConfig>& azureEntryFields() {
  using E = SecretsManagerConfig;
  static const FieldList<E> list = {
      field("type", &E::Type),
      entryField("vault_url", &E::Azure, &AzureConfig::VaultURL),
      entryField("tenant_id", &E::Azure, &AzureConfig::TenantID),
      entryField("client_id", &E::Azure, &AzureConfig::ClientID),
      entryField("client_secret_env", &E::Azure, &AzureConfig::ClientSecretEnv),
  };
  return list;
}

// Record name used in the mismatch messages of both passes.
constexpr std::string_view entryName = "SecretsManagerConfig";

// `raw` is one scanned, non-null entry value.
Status decodeEntry(std::string_view raw, SecretsManagerConfig& out) {
  // First only "type", every other key ignored.
  std::string type;
  {
    // First pass: a decoder of its own over the same raw text, dropped at the end of this block.
    Decoder d(raw);
    // Only an object can name a type; any other value fails here with a mismatch naming
    // SecretsManagerConfig.
    if (d.at() != '{') return d.mismatch(entryName);
    auto st = d.forEachMember([&](const std::string& key) -> Status {
      // The exact comparison is a shortcut before the case-insensitive one, so "Type" or "TYPE"
      // also counts; if several spellings appear, the last one read wins. Any other member is
      // consumed whole by take().
      if (key != "type" && !equalFoldAscii(key, "type")) {
        d.take();
        return {};
      }
      // Only a string or null may follow; any other value gets an error worded like Go's
      // encoding/json, using kindName() for what was found.
      if (d.at() != '"' && d.at() != 'n') {
        return fail(Error("json: cannot unmarshal " + std::string(d.kindName()) +
                          " into Go struct field " + std::string(entryName) +
                          ".type of type string"));
      }
      return d.decode(type);
    });
    // A first-pass failure returns before out is reset, so out keeps what it held.
    if (!st) return st;
  }
  const FieldList<SecretsManagerConfig>* fields = nullptr;
  // Reset first so nothing from an earlier value survives; from here on, out is already cleared,
  // even when the type turns out unknown.
  out = SecretsManagerConfig{};
  // Type values compare exactly, case included, unlike the key name.
  if (type == "azure_key_vault") {
    fields = &azureEntryFields();
    out.Azure.emplace();
  } else if (type == "hashicorp_vault") {
    fields = &vaultEntryFields();
    out.Vault.emplace();
  } else if (type == "aws_secrets_manager") {
    fields = &awsEntryFields();
    out.AWS.emplace();
  } else {
    return fail("unknown secret manager type: " + type);
  }
  // Second pass: a fresh decoder from the start of the text, now with the chosen closed key set.
  Decoder d(raw);
  if (auto st = d.decodeRecord(out, *fields, entryName); !st) return st;
  // The type from the first pass is written last, over whatever the second pass put there through
  // its "type" field.
  out.Type = type;
  return {};
}

// null clears the whole map. An object merges into it: aliases not named keep their entries, a
// null value keeps its alias as nullopt, and a repeated alias ends with its last value, since
// out[alias] assigns.
Status Decoder::decode(std::map<std::string, std::optional<SecretsManagerConfig>>& out) {
  if (skipNull()) {
    out.clear();
    return {};
  }
  if (at() != '{') return mismatch("map[string]*SecretsManagerConfig");
  return forEachMember([&](const std::string& alias) -> Status {
    if (skipNull()) {
      out[alias] = std::nullopt;
      return {};
    }
    SecretsManagerConfig entry;
    // take() hands over the member's raw text, which decodeEntry reads twice with decoders of its
    // own.
    if (auto st = decodeEntry(take(), entry); !st) return st;
    out[alias] = std::move(entry);
    return {};
  });
}

}  // namespace tessaline::config_decoding

namespace tessaline {

using config_decoding::Decoder;
using jsonscan::skipSpace;

// scanValue first finds where the leading JSON value ends, and the decoder sees only that prefix,
// with pos past the leading whitespace; text after it is left for the caller. A syntax error
// returns before cfg is touched.
Result<std::size_t> decodeConfig(std::string_view text, Config& cfg) {
  auto end = jsonscan::scanValue(text);
  if (!end) return fail(end.error());
  Decoder d(text.substr(0, *end));
  d.pos = skipSpace(text, 0);
  if (auto st = d.decode(cfg); !st) return fail(st.error());
  return *end;
}

// Decodes one entry on its own; unlike the map decoder it has no null branch, so null reaches
// decodeEntry's object check.
Status decodeSecretsManager(std::string_view entry, SecretsManagerConfig& out) {
  auto end = jsonscan::scanValue(entry);
  if (!end) return fail(end.error());
  std::size_t start = skipSpace(entry, 0);
  // end counts from the start of entry, so end - start is the trimmed length; text after the value
  // is ignored.
  return config_decoding::decodeEntry(entry.substr(start, *end - start), out);
}

}  // namespace tessaline
