#include "config/config_decode.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "config/json_scan.hpp"

namespace tessaline {

namespace {

using jsonscan::skipSpace;

// The claims are the one free-form structure kept after loading; later
// stages copy and write them recursively, so their nesting is bounded well
// below the document's own limit.
constexpr std::size_t maxClaimsDepth = 100;

class Decoder;

template <typename R>
struct Field {
  std::string_view name;
  std::function<Status(Decoder&, R&)> decode;
};

template <typename R>
using FieldList = std::vector<Field<R>>;

// The closed records of the file: their name in messages and their keys.
template <typename R>
struct Schema;

template <typename R>
concept HasSchema = requires {
  Schema<R>::name;
};

// Walks text that jsonscan::scanValue accepted, value by value, into the
// records. Stops at the first fault, which is the first in document order.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : s_(text) {}

  std::size_t pos = 0;

  char at() const { return pos < s_.size() ? s_[pos] : '\0'; }

  // The raw text of the value at `pos`, which is skipped.
  std::string_view take() {
    std::size_t end = jsonscan::valueEnd(s_, pos);
    std::string_view raw = s_.substr(pos, end - pos);
    pos = end;
    return raw;
  }

  // What the value at `pos` is, as the messages name it.
  std::string_view kindName() const {
    switch (at()) {
      case '{':
        return "object";
      case '[':
        return "array";
      case '"':
        return "string";
      case 't':
      case 'f':
        return "bool";
      case 'n':
        return "null";
      default:
        return "number";
    }
  }

  Error typeError(std::string_view value, std::string_view type) const {
    std::string text = "json: cannot unmarshal " + std::string(value);
    if (path_.empty()) {
      text += " into Go value of type ";
    } else {
      text += " into Go struct field " + std::string(structName_) + ".";
      for (std::size_t i = 0; i < path_.size(); ++i) {
        if (i > 0) text += '.';
        text += path_[i];
      }
      text += " of type ";
    }
    return Error(text + std::string(type));
  }

  // Fails for the value at `pos` (which is skipped) not being of `type`.
  std::unexpected<Error> mismatch(std::string_view type) {
    Error err = typeError(kindName(), type);
    take();
    return fail(err);
  }

  bool skipNull() {
    if (at() != 'n') return false;
    pos += 4;
    return true;
  }

  // Calls `f(key)` for every member of the object at `pos`; `f` consumes the
  // member's value.
  template <typename F>
  Status forEachMember(F&& f) {
    pos = skipSpace(s_, pos + 1);
    if (at() == '}') {
      ++pos;
      return {};
    }
    for (;;) {
      pos = skipSpace(s_, pos);
      std::size_t keyEnd = jsonscan::stringEnd(s_, pos);
      std::string key = jsonscan::unquote(s_.substr(pos, keyEnd - pos));
      pos = skipSpace(s_, keyEnd) + 1;  // past ':'
      pos = skipSpace(s_, pos);
      if (auto st = f(key); !st) return st;
      pos = skipSpace(s_, pos);
      if (at() != ',') break;
      ++pos;
    }
    ++pos;  // past '}'
    return {};
  }

  template <typename F>
  Status forEachElement(F&& f) {
    pos = skipSpace(s_, pos + 1);
    if (at() == ']') {
      ++pos;
      return {};
    }
    for (;;) {
      pos = skipSpace(s_, pos);
      if (auto st = f(); !st) return st;
      pos = skipSpace(s_, pos);
      if (at() != ',') break;
      ++pos;
    }
    ++pos;  // past ']'
    return {};
  }

  template <typename R>
  Status decodeRecord(R& rec, const FieldList<R>& fields, std::string_view name) {
    if (skipNull()) return {};
    if (at() != '{') return mismatch(name);
    return forEachMember([&](const std::string& key) -> Status {
      const Field<R>* found = nullptr;
      for (const auto& f : fields) {
        if (f.name == key) {
          found = &f;
          break;
        }
      }
      if (found == nullptr) {
        for (const auto& f : fields) {
          if (equalFoldAscii(f.name, key)) {
            found = &f;
            break;
          }
        }
      }
      if (found == nullptr) {
        take();
        return fail("json: unknown field " + quote(key));
      }
      std::string_view outerStruct = structName_;
      structName_ = name;
      path_.push_back(found->name);
      Status st = found->decode(*this, rec);
      path_.pop_back();
      structName_ = outerStruct;
      return st;
    });
  }

  template <HasSchema R>
  Status decode(R& rec) {
    return decodeRecord(rec, Schema<R>::fields(), Schema<R>::name);
  }

  template <HasSchema R>
  Status decode(std::optional<R>& rec) {
    if (skipNull()) {
      rec.reset();
      return {};
    }
    if (at() != '{') return mismatch(Schema<R>::name);
    if (!rec) rec.emplace();
    return decode(*rec);
  }

  Status decode(std::string& out) {
    if (skipNull()) return {};
    if (at() != '"') return mismatch("string");
    out = jsonscan::unquote(take());
    return {};
  }

  Status decode(int64_t& out) {
    if (skipNull()) return {};
    char c = at();
    if (c != '-' && (c < '0' || c > '9')) return mismatch("int64");
    std::string_view lit = take();
    int64_t v = 0;
    auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
    if (ec != std::errc() || end != lit.data() + lit.size()) {
      return fail(typeError("number " + std::string(lit), "int64"));
    }
    out = v;
    return {};
  }

  Status decode(std::optional<int64_t>& out) {
    if (skipNull()) {
      out.reset();
      return {};
    }
    int64_t v = 0;
    if (auto st = decode(v); !st) return st;
    out = v;
    return {};
  }

  Status decode(double& out) {
    if (skipNull()) return {};
    char c = at();
    if (c != '-' && (c < '0' || c > '9')) return mismatch("float64");
    std::string lit(take());
    double v = std::strtod(lit.c_str(), nullptr);
    if (std::isinf(v)) return fail(typeError("number " + lit, "float64"));
    out = v;
    return {};
  }

  Status decode(bool& out) {
    if (skipNull()) return {};
    if (at() != 't' && at() != 'f') return mismatch("bool");
    out = take() == "true";
    return {};
  }

  Status decode(std::optional<bool>& out) {
    if (skipNull()) {
      out.reset();
      return {};
    }
    bool v = false;
    if (auto st = decode(v); !st) return st;
    out = v;
    return {};
  }

  Status decode(std::vector<std::string>& out) {
    if (skipNull()) {
      out.clear();
      return {};
    }
    if (at() != '[') return mismatch("[]string");
    out.clear();
    return forEachElement([&]() -> Status {
      out.emplace_back();
      return decode(out.back());
    });
  }

  Status decode(StringMap& out) {
    if (skipNull()) {
      out.clear();
      return {};
    }
    if (at() != '{') return mismatch("map[string]string");
    return forEachMember([&](const std::string& key) -> Status {
      std::string value;
      if (auto st = decode(value); !st) return st;
      out[key] = std::move(value);
      return {};
    });
  }

  // Free-form claims: members of any JSON kind; numbers become doubles, as
  // they do for the standard decoder's generic maps.
  Status decode(nlohmann::json& out) {
    if (skipNull()) {
      out = nlohmann::json();
      return {};
    }
    if (at() != '{') return mismatch("map[string]interface {}");
    if (!out.is_object()) out = nlohmann::json::object();
    return forEachMember([&](const std::string& key) -> Status {
      auto value = buildValue(take());
      if (!value) return fail(value.error());
      out[key] = std::move(*value);
      return {};
    });
  }

  Status decode(std::map<std::string, std::optional<SecretsManagerConfig>>& out);

 private:
  Result<nlohmann::json> buildValue(std::string_view raw) const;

  std::string_view s_;
  std::vector<std::string_view> path_;
  std::string_view structName_;
};

// Builds a generic JSON value from scanned text without recursion.
Result<nlohmann::json> Decoder::buildValue(std::string_view raw) const {
  nlohmann::json root;
  std::vector<nlohmann::json*> open;
  std::string key;
  bool wantKey = false;
  bool done = false;
  auto place = [&](nlohmann::json v) -> nlohmann::json& {
    if (open.empty()) {
      root = std::move(v);
      done = true;
      return root;
    }
    nlohmann::json& top = *open.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return top.back();
    }
    nlohmann::json& slot = top[key];
    slot = std::move(v);
    return slot;
  };
  std::size_t p = 0;
  while (!done && p < raw.size()) {
    p = skipSpace(raw, p);
    if (p >= raw.size()) break;
    char c = raw[p];
    switch (c) {
      case '{':
      case '[':
        if (open.size() >= maxClaimsDepth) {
          return fail("login.jwt_claims values must not nest more than " +
                      std::to_string(maxClaimsDepth) + " levels deep");
        }
        open.push_back(&place(c == '{' ? nlohmann::json::object() : nlohmann::json::array()));
        done = false;
        wantKey = c == '{';
        ++p;
        break;
      case '}':
      case ']':
        open.pop_back();
        done = open.empty();
        ++p;
        break;
      case ',':
        wantKey = open.back()->is_object();
        ++p;
        break;
      case ':':
        ++p;
        break;
      case '"': {
        std::size_t end = jsonscan::stringEnd(raw, p);
        std::string text = jsonscan::unquote(raw.substr(p, end - p));
        if (wantKey) {
          key = std::move(text);
          wantKey = false;
        } else {
          place(std::move(text));
        }
        p = end;
        break;
      }
      default: {
        std::size_t end = jsonscan::valueEnd(raw, p);
        std::string lit(raw.substr(p, end - p));
        p = end;
        if (lit == "true" || lit == "false") {
          place(lit == "true");
        } else if (lit == "null") {
          place(nullptr);
        } else {
          double v = std::strtod(lit.c_str(), nullptr);
          if (std::isinf(v)) return fail(typeError("number " + lit, "float64"));
          place(v);
        }
        break;
      }
    }
  }
  return root;
}

template <typename R, typename T>
Field<R> field(std::string_view name, T R::*member) {
  return {name, [member](Decoder& d, R& r) { return d.decode(r.*member); }};
}

template <>
struct Schema<ServerConfig> {
  static constexpr std::string_view name = "ServerConfig";
  static const FieldList<ServerConfig>& fields() {
    using R = ServerConfig;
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
  return {name, [section, member](Decoder& d, SecretsManagerConfig& r) {
            return d.decode(((r.*section).value()).*member);
          }};
}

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

constexpr std::string_view entryName = "SecretsManagerConfig";

// `raw` is one scanned, non-null entry value.
Status decodeEntry(std::string_view raw, SecretsManagerConfig& out) {
  // First only "type", every other key ignored.
  std::string type;
  {
    Decoder d(raw);
    if (d.at() != '{') return d.mismatch(entryName);
    auto st = d.forEachMember([&](const std::string& key) -> Status {
      if (key != "type" && !equalFoldAscii(key, "type")) {
        d.take();
        return {};
      }
      if (d.at() != '"' && d.at() != 'n') {
        return fail(Error("json: cannot unmarshal " + std::string(d.kindName()) +
                          " into Go struct field " + std::string(entryName) +
                          ".type of type string"));
      }
      return d.decode(type);
    });
    if (!st) return st;
  }
  const FieldList<SecretsManagerConfig>* fields = nullptr;
  out = SecretsManagerConfig{};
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
  Decoder d(raw);
  if (auto st = d.decodeRecord(out, *fields, entryName); !st) return st;
  out.Type = type;
  return {};
}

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
    if (auto st = decodeEntry(take(), entry); !st) return st;
    out[alias] = std::move(entry);
    return {};
  });
}

}  // namespace

Result<std::size_t> decodeConfig(std::string_view text, Config& cfg) {
  auto end = jsonscan::scanValue(text);
  if (!end) return fail(end.error());
  Decoder d(text.substr(0, *end));
  d.pos = skipSpace(text, 0);
  if (auto st = d.decode(cfg); !st) return fail(st.error());
  return *end;
}

Status decodeSecretsManager(std::string_view entry, SecretsManagerConfig& out) {
  auto end = jsonscan::scanValue(entry);
  if (!end) return fail(end.error());
  std::size_t start = skipSpace(entry, 0);
  return decodeEntry(entry.substr(start, *end - start), out);
}

}  // namespace tessaline
