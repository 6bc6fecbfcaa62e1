// Target resolution in each mode. Parameter mode: whatever the caller names,
// the host the client would connect to (as the outbound engine reads the URL)
// is on the allowed list. Passthrough: the joined path holds no "." or ".."
// segment and the host stays relay.url's.
#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/query.hpp"
#include "client/proxy_selector.hpp"
#include "fuzz_check.hpp"
#include "relay/target.hpp"

using namespace tessaline;

namespace {

const std::array<std::string, 7> kAllowed = {
    "api.example.com", "10.1.2.3",           "::1", "svc.example.com:8443", "[::1]:8443",
    "*.example.org",   "*.example.net:9443",
};

// An allowed-list check written apart from the relay's, on the parts the
// outbound engine connects to.
bool allowedByList(const net::UrlParts& parts) {
  for (const std::string& entry : kAllowed) {
    const bool wildcard = entry.starts_with("*.");
    std::string_view rest = wildcard ? std::string_view(entry).substr(2) : std::string_view(entry);
    std::string_view host = rest;
    std::string_view port;
    if (rest.starts_with('[')) {
      const std::size_t close = rest.find(']');
      host = rest.substr(1, close - 1);
      port = rest.substr(close + 2);
    } else if (rest.find(':') == rest.rfind(':') && rest.find(':') != std::string_view::npos) {
      host = rest.substr(0, rest.find(':'));
      port = rest.substr(rest.find(':') + 1);
    }
    const bool hostMatches = wildcard ? parts.host.size() > host.size() + 1 &&
                                            parts.host.ends_with(host) &&
                                            parts.host[parts.host.size() - host.size() - 1] == '.'
                                      : parts.host == host;
    if (hostMatches && (port.empty() || (parts.explicitPort && parts.port == port))) return true;
  }
  return false;
}

// A "." or ".." segment; in an encoded path also their percent-encoded forms,
// which a server decodes before it resolves them.
bool hasDotSegment(std::string_view p, bool encoded) {
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view raw = p.substr(start, end - start);
    std::string seg;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (encoded && raw.substr(i, 2) == "%2" && i + 2 < raw.size() &&
          (raw[i + 2] == 'e' || raw[i + 2] == 'E')) {
        seg.push_back('.');
        i += 2;
      } else {
        seg.push_back(raw[i]);
      }
    }
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Fields in(data, size);
  const unsigned mode = in.choice(3);
  const std::string_view queryText = in.next();
  const std::string_view formText = in.next();
  const std::string_view jsonText = in.next();
  const std::string_view text = in.rest();

  if (mode == 0) {
    // The caller's parameter, taken the way the relay takes it.
    ParamValues query = parseQuery(queryText).values;
    ParamValues form = parseQuery(formText).values;
    nlohmann::json json = nlohmann::json::parse(jsonText, nullptr, false);
    if (json.is_discarded()) json = nlohmann::json::object();
    TargetParam param = takeTargetParam("target", query, &form, json);
    FUZZ_CHECK(!query.contains("target") && !form.contains("target"));
    FUZZ_CHECK(!json.is_object() || !json.contains("target"));
    if (!param.present) param = TargetParam{std::string(text), true};

    const TargetSettings settings{RelayMode::Parameter, "target", kAllowed};
    auto url = resolveTargetURL(settings, param.value, param.present, "/ignored");
    if (!url) {
      FUZZ_CHECK(url.error().status == 400 || url.error().status == 403);
      return 0;
    }
    FUZZ_CHECK(matchAllowedHost(*url, kAllowed).has_value());
    FUZZ_CHECK(!url->has_userinfo() && !url->has_fragment());
    auto parts = net::splitUrl(url->buffer());
    if (parts) {
      FUZZ_CHECK(parts->scheme == "http" || parts->scheme == "https");
      FUZZ_CHECK(parts->user.empty() && parts->password.empty());
      FUZZ_CHECK(allowedByList(*parts));
    }
    const std::string label = upstreamLabel(settings, *url);
    FUZZ_CHECK(std::find(kAllowed.begin(), kAllowed.end(), label) != kAllowed.end());
    return 0;
  }

  // Passthrough and single: relay.url is configured; the request path is the caller's.
  const RelayMode relayMode = mode == 1 ? RelayMode::Passthrough : RelayMode::Single;
  const TargetSettings settings{relayMode, "target", {}};
  const std::string_view relayURL = "http://upstream.internal:8080/base/v1?k=v";
  auto url = resolveTargetURL(settings, relayURL, true, text);
  FUZZ_CHECK(url.has_value());
  FUZZ_CHECK(url->encoded_host_and_port() == "upstream.internal:8080");
  FUZZ_CHECK(url->encoded_query() == "k=v");
  if (relayMode == RelayMode::Passthrough) {
    FUZZ_CHECK(url->path().starts_with('/'));
    FUZZ_CHECK(!hasDotSegment(url->path(), false));
    FUZZ_CHECK(!hasDotSegment(url->encoded_path(), true));
    FUZZ_CHECK(url->encoded_path().find("//") == std::string_view::npos);
    auto parts = net::splitUrl(url->buffer());
    FUZZ_CHECK(parts.has_value() && parts->host == "upstream.internal" && parts->port == "8080");
  } else {
    FUZZ_CHECK(url->encoded_path() == "/base/v1");
  }
  // A configured URL of any shape is read or refused, never more.
  (void)resolveTargetURL(settings, queryText, true, text);
  return 0;
}
