#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/ip_prefix.hpp"

namespace tessaline::net {

// The proxy variables of a process. Upper-case names win over lower-case ones;
// an empty variable counts as unset.
struct ProxyEnvironment {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;

  static ProxyEnvironment fromProcess();
};

// Chooses the proxy for each outbound request by the customary rules of
// HTTP_PROXY, HTTPS_PROXY and NO_PROXY: the scheme of the target picks the
// proxy; NO_PROXY holds "*", host names (matching the host and its
// subdomains), ".domain" or "*.domain" (subdomains only), IP addresses and CIDR
// ranges, each optionally with ":port"; "localhost" and loopback addresses are
// never proxied.
class ProxySelector {
 public:
  ProxySelector() = default;  // never proxies
  explicit ProxySelector(const ProxyEnvironment& env);

  // The proxy URL ("http://proxy.internal:3128") for a request to `url`, or
  // nullopt to connect directly. Fails when the URL or the proxy value cannot
  // be parsed.
  Result<std::optional<std::string>> proxyFor(std::string_view url) const;

  bool empty() const { return httpProxy_.empty() && httpsProxy_.empty(); }

 private:
  struct DomainRule {
    std::string suffix;  // always starts with "."
    std::string port;    // empty: any port
    bool matchHost;      // also matches the bare host (suffix without its dot)
  };
  struct AddressRule {
    IPPrefix prefix;
    std::string port;  // empty: any port
  };
  bool useProxy(const std::string& host, const std::string& port) const;

  std::string httpProxy_;
  std::string httpsProxy_;
  bool matchAll_ = false;
  std::vector<DomainRule> domains_;
  std::vector<AddressRule> addresses_;
};

// The parts of an absolute http(s) URL the client needs.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  std::string port;    // explicit or the scheme's default
  bool explicitPort = false;
  std::string target;  // path and query as sent in a request line, "/" at least
  std::string user;    // user information, percent-decoded
  std::string password;

  bool operator==(const UrlParts&) const = default;
};
Result<UrlParts> splitUrl(std::string_view url);

namespace detail {
// The two readings splitUrl chooses from. The common shape of relayed URLs
// ("http://host:port/path?query" with nothing that needs a decision) is read
// by hand; everything else, or nothing, comes from the general reading. Where
// the first gives parts, the second gives the same.
std::optional<UrlParts> splitCommonUrl(std::string_view url);
Result<UrlParts> splitGeneralUrl(std::string_view url);
}  // namespace detail

}  // namespace tessaline::net
