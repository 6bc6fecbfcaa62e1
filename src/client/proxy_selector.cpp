/*
 * Reads the proxy environment into a selector that decides, per request URL, whether to use the
 * http or https proxy, and splits absolute URLs into UrlParts. splitUrl tries three readers in
 * turn: a hand-written one for the common shape of relayed URLs, then one on Boost.URL for other
 * plain http(s) URLs, then libcurl's URL parser for everything else. NO_PROXY is parsed once, at
 * construction, into domain and address rules. proxyFor splits the target, picks the proxy by
 * scheme, applies the exemptions and checks the proxy value's scheme before returning it.
 */
#include "client/proxy_selector.hpp"

#include <curl/curl.h>

#include <boost/url/parse.hpp>

#include "client/curl/curl_api.hpp"

#include <array>
#include <cstdlib>
#include <memory>

#include "base/text.hpp"

namespace tessaline::net {
namespace {

// An empty value counts as unset, so an empty upper-case variable still lets the lower-case one
// through.
std::string firstSet(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// Owns one libcurl URL handle for a single parse; h is null when allocation fails, and callers
// check that before use.
struct UrlHandle {
  CURLU* h = curlApi().url();
  ~UrlHandle() { curlApi().url_cleanup(h); }
  // Copies the part out and frees libcurl's copy; any libcurl error, including a part the URL
  // lacks, becomes nullopt.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curlApi().url_get(h, part, &out, flags) != CURLUE_OK) return std::nullopt;
    std::string s(out);
    curlApi().free(out);
    return s;
  }
};

// Splits "host:port" or "[v6]:port" like the usual host-port splitter: fails
// when there is no port separator.
bool splitHostPort(std::string_view s, std::string& host, std::string& port) {
  // Bracketed form: the port must follow "]:" and hold no further colon, so "[::1]:8080" gives
  // host "::1" and port "8080".
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return false;
    }
    host = std::string(s.substr(1, close - 1));
    port = std::string(s.substr(close + 2));
    return port.find(':') == std::string::npos;
  }
  // Exactly one colon is required: a bare IPv6 address such as "::1" has several and is refused,
  // so the caller takes the whole entry as the host.
  auto colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) {
    return false;
  }
  host = std::string(s.substr(0, colon));
  port = std::string(s.substr(colon + 1));
  return true;
}

// The address bytes of an IP literal (zone dropped), or nullopt.
std::optional<IPPrefix> parseIP(std::string_view s) {
  // A slash would make it a range, which parsePrefixOrAddr also accepts; only single addresses are
  // wanted here.
  if (s.empty() || s.find('/') != std::string_view::npos) return std::nullopt;
  auto p = parsePrefixOrAddr(s);
  if (!p) return std::nullopt;
  return *p;
}

// The raw 4 or 16 address bytes, the form that IPPrefix::contains compares against.
std::string addressBytes(const IPPrefix& ip) {
  const auto* data = reinterpret_cast<const char*>(ip.bytes.data());
  return std::string(data, ip.v6 ? 16 : 4);
}

bool isLoopback(const IPPrefix& ip) {
  // IPv4 loopback is the whole 127/8 block, while IPv6 loopback is only ::1.
  static const IPPrefix v4 = *parsePrefixOrAddr("127.0.0.0/8");
  static const IPPrefix v6 = *parsePrefixOrAddr("::1");
  std::string bytes = addressBytes(ip);
  return v4.contains(bytes) || v6.contains(bytes);
}

Result<std::string> parseProxyValue(const std::string& value) {
  std::string candidate = value;
  // A bare "proxy:3128" is taken as http, and the value returned carries the added scheme.
  if (value.find("://") == std::string::npos) candidate = "http://" + value;
  auto invalid = [&](std::string_view why) {
    return fail("invalid proxy address " + quote(value) + ": " + std::string(why));
  };
  UrlHandle u;
  if (u.h == nullptr) return fail("out of memory");
  // CURLU_NON_SUPPORT_SCHEME lets socks5 and socks5h parse; the scheme is then checked below
  // against the four allowed.
  CURLUcode rc = curlApi().url_set(u.h, CURLUPART_URL, candidate.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return invalid(curlApi().url_strerror(rc));
  std::string scheme = toLowerAscii(u.get(CURLUPART_SCHEME).value_or(""));
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return invalid("unsupported proxy scheme " + quote(scheme));
  }
  return candidate;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::fromProcess() {
  return ProxyEnvironment{
      .httpProxy = firstSet("HTTP_PROXY", "http_proxy"),
      .httpsProxy = firstSet("HTTPS_PROXY", "https_proxy"),
      .noProxy = firstSet("NO_PROXY", "no_proxy"),
  };
}

namespace {

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The URLs of every relayed and token request are plain absolute http(s)
// URLs; reading those without the general parser saves its allocations.
// Anything the general parser might rewrite (numeric hosts in other forms,
// IPv6, percent escapes, user information, odd ports) is left to it.
std::optional<UrlParts> splitPlainUrl(std::string_view url) {
  // Every refusal returns nullopt, which hands the URL on to libcurl rather than failing; user
  // information is always left to it.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->has_userinfo()) return std::nullopt;
  std::string scheme = toLowerAscii(parsed->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const std::string_view host = parsed->encoded_host();
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      break;
    case boost::urls::host_type::name:
      // A name starting with a letter can never be read as an IPv4 number.
      if (host.empty() || !isAsciiLetter(host.front()) || host.find('%') != host.npos) {
        return std::nullopt;
      }
      break;
    default:
      return std::nullopt;
  }
  UrlParts parts;
  if (parsed->has_port()) {
    const std::string_view port = parsed->port();
    // Leading zeros, more than five digits and port 0 are left to libcurl: "080" goes there, while
    // "8080" is kept as written.
    if (port.empty() || port.size() > 5 || port.front() == '0' || parsed->port_number() == 0) {
      return std::nullopt;
    }
    parts.port = std::string(port);
    parts.explicitPort = true;
  } else {
    parts.port = scheme == "https" ? "443" : "80";
  }
  if (parsed->has_query() && parsed->encoded_query().empty()) return std::nullopt;
  parts.scheme = std::move(scheme);
  parts.host = toLowerAscii(host);
  const std::string_view path = parsed->encoded_path();
  const std::string_view query = parsed->encoded_query();
  parts.target.reserve(path.size() + query.size() + 2);
  parts.target = path.empty() ? std::string_view("/") : path;
  if (!query.empty()) {
    parts.target += '?';
    parts.target += query;
  }
  return parts;
}

// Byte classes as tables: every byte of every relayed URL is looked up.
constexpr std::array<bool, 256> kHostNameChars = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  }
  return t;
}();

constexpr std::array<bool, 256> kPlainPathChars = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    t[c] =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return t;
}();

bool isHostNameChar(char c) {
  return kHostNameChars[static_cast<unsigned char>(c)];
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Four decimal numbers of 0-255 without leading zeros, as the general parser
// reads an IPv4 address.
bool isDottedQuad(std::string_view host) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    unsigned value = 0;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(host[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && host[start] == '0')) return false;
    // After the fourth part nothing may follow, so "1.2.3.4.5" fails.
    if (++parts == 4) return i == host.size();
    if (i == host.size() || host[i] != '.') return false;
    ++i;
  }
}

// A path or query byte that the general parser takes as it is: unreserved,
// sub-delims, ':' and '@', '/' (and '?' in the query). '%' is checked apart.
bool isPlainPathChar(char c) {
  return kPlainPathChars[static_cast<unsigned char>(c)];
}

}  // namespace

namespace detail {

// The scheme matches without regard to case. The host runs up to the first byte outside letters,
// digits, '-' and '.', so '@', '[' or '_' end it, and the path check below then refuses the URL.
std::optional<UrlParts> splitCommonUrl(std::string_view url) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  std::string scheme = toLowerAscii(url.substr(0, schemeEnd));
  if (scheme != "http" && scheme != "https") return std::nullopt;

  std::size_t pos = schemeEnd + 3;
  const std::size_t hostStart = pos;
  while (pos < url.size() && isHostNameChar(url[pos])) ++pos;
  const std::string_view host = url.substr(hostStart, pos - hostStart);
  // A host starting with a digit must be a strict dotted quad; "127.1" is left to the general
  // reading.
  if (host.empty() || (!isAsciiLetter(host.front()) && !isDottedQuad(host))) return std::nullopt;

  UrlParts parts;
  if (pos < url.size() && url[pos] == ':') {
    const std::size_t portStart = ++pos;
    unsigned value = 0;
    // At most five digits are read, and a sixth stops the loop and then fails the path check.
    // "70000" fails as over 65535, and "0" fails on its leading zero.
    while (pos < url.size() && url[pos] >= '0' && url[pos] <= '9' && pos - portStart < 5) {
      value = value * 10 + static_cast<unsigned>(url[pos] - '0');
      ++pos;
    }
    const std::string_view port = url.substr(portStart, pos - portStart);
    if (port.empty() || port.front() == '0' || value > 65535) return std::nullopt;
    parts.port = std::string(port);
    parts.explicitPort = true;
  } else {
    parts.port = scheme == "https" ? "443" : "80";
  }
  // What follows the authority: nothing, or a path or query, every byte one
  // that needs no decision.
  const std::string_view rest = url.substr(pos);
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?') return std::nullopt;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '%') {
      // A '%' needs two hex digits after it; the escape is kept as written.
      if (i + 2 >= rest.size() || !isHexDigit(rest[i + 1]) || !isHexDigit(rest[i + 2])) {
        return std::nullopt;
      }
      i += 2;
    } else if (c != '?' && !isPlainPathChar(c)) {
      return std::nullopt;
    }
  }
  // An empty query is left to the general reading.
  if (!rest.empty() && rest.find('?') == rest.size() - 1) return std::nullopt;

  parts.scheme = std::move(scheme);
  parts.host = toLowerAscii(host);
  if (rest.empty() || rest.front() == '?') parts.target = "/";
  parts.target += rest;
  return parts;
}

Result<UrlParts> splitGeneralUrl(std::string_view url) {
  // The Boost.URL reading goes first, so libcurl reads only what that reading refuses.
  if (std::optional<UrlParts> plain = splitPlainUrl(url)) return std::move(*plain);
  UrlHandle u;
  if (u.h == nullptr) return fail("out of memory");
  std::string text(url);
  // The path as written: dot segments are the server's business, as curl sends them.
  CURLUcode rc = curlApi().url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return fail("invalid URL " + quote(url) + ": " + curlApi().url_strerror(rc));
  UrlParts parts;
  parts.scheme = toLowerAscii(u.get(CURLUPART_SCHEME).value_or(""));
  std::string host = toLowerAscii(u.get(CURLUPART_HOST).value_or(""));
  // libcurl returns an IPv6 host in brackets; they are stripped to match UrlParts.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  parts.host = std::move(host);
  // Asked without flags, libcurl fails when no port is written, so explicitPort is set only for a
  // written port; CURLU_DEFAULT_PORT then supplies the scheme's default.
  if (auto port = u.get(CURLUPART_PORT)) {
    parts.port = *port;
    parts.explicitPort = true;
  } else {
    parts.port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  }
  parts.target = u.get(CURLUPART_PATH).value_or("/");
  if (parts.target.empty()) parts.target = "/";
  if (auto query = u.get(CURLUPART_QUERY)) parts.target += "?" + *query;
  // User and password are percent-decoded, and absent ones become empty.
  parts.user = u.get(CURLUPART_USER, CURLU_URLDECODE).value_or("");
  parts.password = u.get(CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");
  return parts;
}

}  // namespace detail

Result<UrlParts> splitUrl(std::string_view url) {
  if (std::optional<UrlParts> common = detail::splitCommonUrl(url)) return std::move(*common);
  return detail::splitGeneralUrl(url);
}

// NO_PROXY is split on commas, and each entry is trimmed and lower-cased; empty entries are
// skipped.
ProxySelector::ProxySelector(const ProxyEnvironment& env)
    : httpProxy_(env.httpProxy), httpsProxy_(env.httpsProxy) {
  std::string_view rest = env.noProxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string entry = toLowerAscii(trimSpace(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (entry.empty()) continue;
    // "*" exempts every host, dropping the rules read so far and ignoring the entries after it.
    if (entry == "*") {
      matchAll_ = true;
      domains_.clear();
      addresses_.clear();
      return;
    }
    // An entry with '/' is a CIDR range that matches any port.
    if (entry.find('/') != std::string::npos) {
      if (auto cidr = parsePrefixOrAddr(entry)) addresses_.push_back({*cidr, {}});
      continue;  // a malformed range matches nothing
    }
    std::string host;
    std::string port;
    // "host:port" limits the rule to that port; an entry without a single port separator, such as
    // a bare IPv6 address, is the host itself.
    if (splitHostPort(entry, host, port)) {
      if (host.empty()) continue;
    } else {
      host = entry;
    }
    if (auto ip = parseIP(host)) {
      addresses_.push_back({*ip, port});
      continue;
    }
    // "*.example.com" and ".example.com" both become the suffix ".example.com" with matchHost
    // false. "example.com" gets the same suffix with matchHost true, so it also matches the host
    // itself.
    if (host.starts_with("*.")) host.erase(0, 1);
    bool matchHost = false;
    if (host.front() != '.') {
      matchHost = true;
      host.insert(0, ".");
    }
    domains_.push_back({std::move(host), std::move(port), matchHost});
  }
}

// Returns false to connect directly. The checks run in order: localhost and loopback, then "*",
// then the address rules (for IP literal hosts only), then the domain rules.
bool ProxySelector::useProxy(const std::string& host, const std::string& port) const {
  if (host == "localhost") return false;
  auto ip = parseIP(host);
  if (ip && isLoopback(*ip)) return false;
  if (matchAll_) return false;
  if (ip) {
    std::string bytes = addressBytes(*ip);
    for (const AddressRule& r : addresses_) {
      if (r.prefix.contains(bytes) && (r.port.empty() || r.port == port)) return false;
    }
  }
  for (const DomainRule& r : domains_) {
    // With the suffix ".example.com", "a.example.com" hits, while "example.com" hits only when
    // matchHost is set.
    bool hit = host.ends_with(r.suffix) || (r.matchHost && host == r.suffix.substr(1));
    if (hit && (r.port.empty() || r.port == port)) return false;
  }
  return true;
}

Result<std::optional<std::string>> ProxySelector::proxyFor(std::string_view url) const {
  // With no proxy configured, the answer is direct even for a URL that would not parse.
  if (empty()) return std::nullopt;  // the common case, without parsing the URL
  auto parts = splitUrl(url);
  if (!parts) return fail(parts.error());
  const std::string* proxy = nullptr;
  if (parts->scheme == "https") {
    proxy = &httpsProxy_;
  } else if (parts->scheme == "http") {
    proxy = &httpProxy_;
  }
  // A scheme other than http or https, or an unset proxy for the scheme, goes direct.
  if (proxy == nullptr || proxy->empty()) return std::nullopt;
  if (!useProxy(parts->host, parts->port)) return std::nullopt;
  // The proxy value is parsed only once the host is known to need it, so a malformed value fails
  // only the requests that would use it.
  auto parsed = parseProxyValue(*proxy);
  if (!parsed) return fail(parsed.error());
  return std::optional<std::string>(std::move(*parsed));
}

}  // namespace tessaline::net
