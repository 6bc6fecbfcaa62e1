#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessaline {

// The two halves of "host:port"; both view the text that was split.
struct HostPort {
  std::string_view host;  // without the brackets of an IPv6 literal
  std::string_view port;
};

// Splits "host:port", "[host]:port" or ":port". The port is not checked
// beyond being present. Errors name the address: "address ::1:80: too many
// colons in address", "address h: missing port in address", ...
Result<HostPort> splitHostPort(std::string_view address);

// A host as it stands in an address or an authority: an IPv6 literal (any
// host with a colon) in brackets, anything else as it is.
std::string bracketedHost(std::string_view host);
// "host:port" with bracketedHost's rule, the reverse of splitHostPort.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace tessaline
