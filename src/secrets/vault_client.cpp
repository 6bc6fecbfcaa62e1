/*
 * Talks to Vault's HTTP API for the Vault secret back-end. VaultClientSettings::fromEnvironment
 * reads the standard VAULT_ variables, parsing durations, retry counts, booleans and CA material.
 * VaultClient::make splits the address into an origin and a base path; each request then builds
 * its URL under the base path and /v1/, with the token and namespace headers. write and read send
 * through ServiceClient with a policy built from the settings, turn error statuses into
 * Vault-style API errors and decode JSON bodies.
 */
#include "secrets/vault_client.hpp"

#include <charconv>
#include <filesystem>

#include <boost/url/parse.hpp>

#include "base/file_read.hpp"
#include "base/path_clean.hpp"
#include "base/text.hpp"
#include "client/http_client.hpp"
#include "http/url_path.hpp"
#include "secrets/secret_json.hpp"

namespace tessaline {

namespace asio = boost::asio;

namespace {

// Go's strconv.ParseBool.
std::optional<bool> parseBool(std::string_view s) {
  // Only these exact spellings are accepted. Anything else, such as "yes" or " true", gives
  // nullopt so the caller can report the value.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// The certificates of every file in a folder, as VAULT_CAPATH names it.
Result<std::string> certificatesIn(const std::string& dir) {
  std::string pem;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A folder that cannot be opened fails. A file that cannot be read later also fails the whole
  // load, whereas serviceTrustedRoots skips such a file.
  if (ec) return fail("open " + dir + ": " + ec.message());
  std::size_t files = 0;
  for (std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    // At most 10,000 entries are looked at, and non-regular entries count toward that limit too.
    if (++files > 10'000) break;
    std::error_code fileEc;
    if (!it->is_regular_file(fileEc)) continue;
    auto data = readWholeFile(it->path().string());
    if (!data) return fail(data.error());
    pem.append(*data);
    if (!pem.empty() && pem.back() != '\n') pem.push_back('\n');
  }
  // Files are appended whole, so the text of non-certificate files is kept. Only the presence of
  // at least one BEGIN line is checked.
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return fail("no certificates found in " + dir);
  }
  return pem;
}

// "Error making API request." with the request and Vault's "errors" list.
Error apiError(const std::string& method, const std::string& url, const ServiceResponse& r) {
  std::string text = "Error making API request. URL: " + method + " " + url +
                     " Code: " + std::to_string(r.status) + ".";
  auto body = parseSecretJson(r.body);
  // When the body is JSON with an "errors" array, each entry is listed after " * ", non-string
  // entries as their JSON text. For example, a 403 with {"errors":["permission denied"]} gives
  // "... Code: 403. Errors: * permission denied".
  if (body && body->is_object() && body->contains("errors") && (*body)["errors"].is_array()) {
    text += " Errors:";
    for (const auto& e : (*body)["errors"]) {
      text += " * ";
      text += e.is_string() ? e.get<std::string>() : e.dump();
    }
  } else if (!r.body.empty()) {
    // Otherwise at most 256 bytes of the raw body are quoted, followed by "..." when more was cut
    // off.
    constexpr std::size_t kMaxRaw = 256;
    text += " Raw Message: " + r.body.substr(0, kMaxRaw);
    if (r.body.size() > kMaxRaw) text += "...";
  }
  return Error(std::move(text));
}

}  // namespace

std::optional<std::chrono::milliseconds> parseVaultDuration(std::string_view text) {
  using namespace std::chrono;
  if (text.empty()) return std::nullopt;
  int64_t whole = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), whole);
  // A bare integer is whole seconds, so "30" gives 30000 ms. Negative values and values above
  // 1,000,000,000 seconds are refused.
  if (ec == std::errc() && p == text.data() + text.size()) {
    if (whole < 0 || whole > 1'000'000'000) return std::nullopt;
    return duration_cast<milliseconds>(seconds(whole));
  }
  double total = 0;  // milliseconds
  std::size_t i = 0;
  // Otherwise the text is read as number-unit pairs: a run of digits and dots, then every
  // following non-digit character as the unit. "1m30s" gives 60000 + 30000 = 90000 ms. A trailing
  // number without a unit, as in "1m30", has an empty unit and fails.
  while (i < text.size()) {
    std::size_t start = i;
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
    // Only the first pair can start without a digit, as in "-5s" or "m", and that is refused.
    if (i == start) return std::nullopt;
    double number = 0;
    auto [q, ec2] = std::from_chars(text.data() + start, text.data() + i, number);
    // A run such as "1.2.3" parses only as far as "1.2" and is refused.
    if (ec2 != std::errc() || q != text.data() + i) return std::nullopt;
    std::size_t unitStart = i;
    while (i < text.size() && !((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
    std::string_view unit = text.substr(unitStart, i - unitStart);
    double scale = 0;
    if (unit == "ns")
      scale = 1e-6;
    else if (unit == "us" || unit == "µs")
      scale = 1e-3;
    else if (unit == "ms")
      scale = 1;
    else if (unit == "s")
      scale = 1e3;
    else if (unit == "m")
      scale = 60e3;
    else if (unit == "h")
      scale = 3600e3;
    else
      return std::nullopt;
    total += number * scale;
  }
  // The sum is capped at 1e12 ms, and the cast drops fractions, so "1500us" gives 1 ms and "500ns"
  // gives 0.
  if (total > 1e12) return std::nullopt;
  return milliseconds(static_cast<int64_t>(total));
}

Result<VaultClientSettings> VaultClientSettings::fromEnvironment(const EnvGetter& getenv) {
  VaultClientSettings s;
  // VAULT_AGENT_ADDR is read second so that it overrides VAULT_ADDR when both are set.
  if (auto v = envOrEmpty(getenv, "VAULT_ADDR"); !v.empty()) s.address = v;
  if (auto v = envOrEmpty(getenv, "VAULT_AGENT_ADDR"); !v.empty()) s.address = v;
  s.token = envOrEmpty(getenv, "VAULT_TOKEN");
  s.nameSpace = envOrEmpty(getenv, "VAULT_NAMESPACE");
  if (auto v = envOrEmpty(getenv, "VAULT_CLIENT_TIMEOUT"); !v.empty()) {
    auto d = parseVaultDuration(v);
    if (!d) return fail("could not parse VAULT_CLIENT_TIMEOUT " + quote(v));
    s.timeout = *d;
  }
  if (auto v = envOrEmpty(getenv, "VAULT_MAX_RETRIES"); !v.empty()) {
    int n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The count must be the whole text and lie between 0 and 100.
    if (ec != std::errc() || p != v.data() + v.size() || n < 0 || n > 100) {
      return fail("could not parse VAULT_MAX_RETRIES " + quote(v));
    }
    s.maxRetries = n;
  }
  if (auto v = envOrEmpty(getenv, "VAULT_SKIP_VERIFY"); !v.empty()) {
    auto skip = parseBool(v);
    if (!skip) return fail("could not parse VAULT_SKIP_VERIFY " + quote(v));
    // A false value is accepted and changes nothing; a true one fails the whole settings load.
    if (*skip) {
      return fail(
          "VAULT_SKIP_VERIFY is not supported: the Vault server's certificate is always "
          "checked; trust its CA with VAULT_CACERT or VAULT_CAPATH");
    }
  }
  std::string caCert = envOrEmpty(getenv, "VAULT_CACERT");
  std::string caBytes = envOrEmpty(getenv, "VAULT_CACERT_BYTES");
  std::string caPath = envOrEmpty(getenv, "VAULT_CAPATH");
  if (!caCert.empty() || !caBytes.empty() || !caPath.empty()) {
    // As the official client: given CAs replace the system's roots.
    std::string pem;
    // Only one source is used, in the order VAULT_CACERT, VAULT_CACERT_BYTES, VAULT_CAPATH. The
    // later ones are ignored when an earlier one is set.
    if (!caCert.empty()) {
      auto data = readWholeFile(caCert);
      if (!data) return fail(wrap("loading VAULT_CACERT", data.error()));
      pem = std::move(*data);
    } else if (!caBytes.empty()) {
      pem = caBytes;
    } else {
      auto data = certificatesIn(caPath);
      if (!data) return fail(wrap("loading VAULT_CAPATH", data.error()));
      pem = std::move(*data);
    }
    if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return fail("the Vault CA certificates hold no PEM certificate");
    }
    // When set, these roots take the place of the back-end's roots in vaultTransport.
    s.trustedRoots = std::make_shared<const std::string>(std::move(pem));
  }
  return s;
}

Result<std::unique_ptr<VaultClient>> VaultClient::make(VaultClientSettings settings,
                                                       const BackendSettings& backend) {
  auto parsed = boost::urls::parse_absolute_uri(settings.address);
  if (!parsed) return fail("invalid Vault address " + quote(settings.address));
  std::string scheme = toLowerAscii(parsed->scheme());
  if ((scheme != "http" && scheme != "https") || parsed->encoded_host().empty()) {
    return fail("invalid Vault address " + quote(settings.address) +
                ": the scheme must be http or https and a host is needed");
  }
  std::string origin = scheme + "://" + std::string(parsed->encoded_authority());
  std::string basePath(parsed->path());
  return std::unique_ptr<VaultClient>(
      new VaultClient(std::move(settings), std::move(origin), std::move(basePath), backend));
}

namespace {
net::TransportSettings vaultTransport(const VaultClientSettings& s, const BackendSettings& b) {
  net::TransportSettings t;
  t.proxies = b.proxies;
  // Vault's own CA settings take precedence, and without them the back-end's roots are used.
  // Proxies always come from the back-end.
  t.trustedRoots = s.trustedRoots ? s.trustedRoots : b.trustedRoots;
  return t;
}
}  // namespace

VaultClient::VaultClient(VaultClientSettings settings, std::string origin, std::string basePath,
                         const BackendSettings& backend)
    : settings_(std::move(settings)),
      origin_(std::move(origin)),
      basePath_(std::move(basePath)),
      backoffScale_(backend.backoffScale),
      random_(backend.random),
      http_(*backend.io, vaultTransport(settings_, backend)) {
  // A timeout in the back-end settings overrides the one from VAULT_CLIENT_TIMEOUT for every
  // attempt.
  if (backend.attemptTimeout) settings_.timeout = *backend.attemptTimeout;
}

net::HttpRequest VaultClient::request(std::string method, const std::string& path) const {
  net::HttpRequest r;
  r.method = std::move(method);
  // The base path and /v1/ are joined before cleanPath and escaping. With the base path "/proxy"
  // and the path "secret/data/app", the URL path is built from "/proxy/v1/secret/data/app".
  r.url = origin_ + net::escapeUrlPath(cleanPath(basePath_ + "/v1/" + path));
  // The headers are read from settings_ on each request, so a token given through setToken after
  // login applies to later requests.
  if (!settings_.token.empty()) r.headers.push_back({"X-Vault-Token", settings_.token});
  if (!settings_.nameSpace.empty()) {
    r.headers.push_back({"X-Vault-Namespace", settings_.nameSpace});
  }
  r.headers.push_back({"X-Vault-Request", "true"});
  return r;
}

RetryPolicy VaultClient::policy() const {
  RetryPolicy p;
  // maxRetries counts retries only, so the default of 2 gives three attempts.
  p.maxAttempts = settings_.maxRetries + 1;
  p.attemptTimeout = settings_.timeout;
  p.retryAnswer = [](const ServiceResponse& r) {
    // 412, 429 and every 5xx except 501 are retried; any other status ends the call.
    return r.status == 412 || r.status == 429 || (r.status >= 500 && r.status != 501);
  };
  // Linear with jitter: retry n waits n times 1 to 1.5 seconds.
  p.backoff = [scale = backoffScale_, random = random_](int retry) {
    // The scale stretches every wait. With a scale of 1 and random() giving 0.4, retry 2 waits 2 ×
    // 1200 = 2400 ms.
    double ms = retry * (1000.0 + 500.0 * random()) * scale;
    return std::chrono::milliseconds(static_cast<int64_t>(ms));
  };
  return p;
}

asio::awaitable<Result<nlohmann::json>> VaultClient::write(std::string path,
                                                           const nlohmann::json& data) {
  net::HttpRequest r = request("PUT", path);
  r.headers.push_back({"Content-Type", "application/json"});
  auto body = compactJson(data);
  if (!body) co_return fail(body.error());
  r.body = std::move(*body);
  // The URL is kept before the request is moved, for the error message.
  std::string url = r.url;
  auto answer = co_await http_.call(std::move(r), policy());
  if (!answer) co_return fail(answer.error());
  // Statuses below 200, and from 400 up, fail with Vault's error text. 3xx answers are treated as
  // success.
  if (answer->status < 200 || answer->status >= 400) co_return fail(apiError("PUT", url, *answer));
  // An empty or whitespace-only body, as for a 204, gives a null JSON value rather than an error.
  if (trimSpace(answer->body).empty()) co_return nlohmann::json();
  auto parsed = parseSecretJson(answer->body);
  if (!parsed) co_return fail(wrap("invalid answer from Vault", parsed.error()));
  co_return std::move(*parsed);
}

asio::awaitable<Result<std::optional<nlohmann::json>>> VaultClient::read(std::string path) {
  net::HttpRequest r = request("GET", path);
  std::string url = r.url;
  auto answer = co_await http_.call(std::move(r), policy());
  if (!answer) co_return fail(answer.error());
  if (answer->status == 404) {
    // Not found, unless the answer carries data or warnings (a deleted KV
    // version 2 secret answers 404 with its metadata).
    auto parsed = parseSecretJson(answer->body);
    if (parsed && parsed->is_object()) {
      auto has = [&](const char* member) {
        auto it = parsed->find(member);
        // A member counts only when it is a non-empty object or array, so "data": null or
        // "warnings": [] still means not found.
        return it != parsed->end() && it->is_structured() && !it->empty();
      };
      if (has("data") || has("warnings")) co_return std::optional<nlohmann::json>(*parsed);
    }
    co_return std::optional<nlohmann::json>();
  }
  if (answer->status < 200 || answer->status >= 400) co_return fail(apiError("GET", url, *answer));
  // A success with an empty body is reported the same way as a 404 with nothing in it.
  if (trimSpace(answer->body).empty()) co_return std::optional<nlohmann::json>();
  auto parsed = parseSecretJson(answer->body);
  if (!parsed) co_return fail(wrap("invalid answer from Vault", parsed.error()));
  co_return std::optional<nlohmann::json>(std::move(*parsed));
}

}  // namespace tessaline
