/*
 * Splits and joins network addresses of the form host:port, with IPv6 literals in square brackets;
 * splitHostPort returns views into its input, and joinHostPort rebuilds the text through
 * bracketedHost.
 */
#include "base/host_port.hpp"

#include <fmt/format.h>

namespace tessaline {

namespace {

Error addrError(std::string_view addr, std::string_view why) {
  return Error(fmt::format("address {}: {}", addr, why));
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view hp) {
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";
  // The last colon separates the port, so "[::1]:80" splits at the colon before 80.
  const std::size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail(addrError(hp, missingPort));
  std::string_view host;
  std::size_t j = 0;
  std::size_t k = 0;
  if (hp.front() == '[') {
    const std::size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail(addrError(hp, "missing ']' in address"));
    if (end + 1 == hp.size()) return fail(addrError(hp, missingPort));
    // The closing bracket must be followed directly by the port colon: "[a]b:80" is missing its
    // port, while "[a]:b:80" has too many colons.
    if (end + 1 != i) {
      return fail(addrError(hp, hp[end + 1] == ':' ? tooManyColons : missingPort));
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(addrError(hp, tooManyColons));
  }
  // Stray brackets are searched for only after the ones already consumed: j and k skip the leading
  // '[' and the matched ']'.
  if (hp.find('[', j) != std::string_view::npos) {
    return fail(addrError(hp, "unexpected '[' in address"));
  }
  if (hp.find(']', k) != std::string_view::npos) {
    return fail(addrError(hp, "unexpected ']' in address"));
  }
  return HostPort{host, hp.substr(i + 1)};
}

std::string bracketedHost(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host);
  std::string out;
  out.reserve(host.size() + 2);
  out.push_back('[');
  out.append(host);
  out.push_back(']');
  return out;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out = bracketedHost(host);
  out.push_back(':');
  out.append(port);
  return out;
}

}  // namespace tessaline
