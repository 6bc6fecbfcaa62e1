// Proxy selection from HTTP_PROXY / HTTPS_PROXY / NO_PROXY: loopback and
// localhost are never proxied, NO_PROXY "*" turns proxies off, a host that
// NO_PROXY names is reached directly, and a chosen proxy is the one set for
// the target's scheme.
#include <boost/asio/ip/address.hpp>

#include "client/proxy_selector.hpp"
#include "fuzz_check.hpp"

using namespace tessaline;
using namespace tessaline::net;

namespace {

bool plainHostText(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':';
    if (!ok) return false;
  }
  return true;
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Fields in(data, size);
  ProxyEnvironment env;
  env.httpProxy = in.next();
  env.httpsProxy = in.next();
  env.noProxy = in.next();
  const std::string_view url = in.rest();

  const ProxySelector selector(env);
  auto proxy = selector.proxyFor(url);
  auto parts = splitUrl(url);
  // The hand reading of common URLs must agree with the general reading.
  if (auto common = detail::splitCommonUrl(url)) {
    auto general = detail::splitGeneralUrl(url);
    FUZZ_CHECK(general.has_value() && *general == *common);
  }
  if (parts) {
    FUZZ_CHECK(!parts->scheme.empty() && !parts->port.empty());
    FUZZ_CHECK(parts->target.starts_with('/') || parts->target == "*");
  }
  if (!proxy || !*proxy) return 0;
  FUZZ_CHECK(parts.has_value());
  FUZZ_CHECK(!isLoopbackHost(parts->host));
  const std::string& configured = parts->scheme == "https" ? env.httpsProxy : env.httpProxy;
  FUZZ_CHECK(**proxy == configured || **proxy == "http://" + configured);

  ProxyEnvironment all = env;
  all.noProxy = "*";
  auto none = ProxySelector(all).proxyFor(url);
  FUZZ_CHECK(none.has_value() && !*none);

  // Naming the host in NO_PROXY (with other entries around it) reaches it directly.
  if (plainHostText(parts->host) && parts->host.find(':') == std::string::npos) {
    ProxyEnvironment excluded = env;
    excluded.noProxy = "other.invalid, " + parts->host + " ,10.9.9.0/24";
    auto direct = ProxySelector(excluded).proxyFor(url);
    FUZZ_CHECK(direct.has_value() && !*direct);
  }
  return 0;
}
