#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessaline {

// An IP network: the address with its host bits cleared and the prefix length.
struct IPPrefix {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};  // IPv4 uses the first 4
  int bits = 0;

  bool operator==(const IPPrefix&) const = default;
  // "10.0.0.0/8", "fe80::1/128"
  std::string toString() const;
  // True when the address (4 or 16 bytes, IPv4-mapped IPv6 matched as IPv4) lies inside.
  bool contains(std::string_view addressBytes) const;
};

// Parses "10.1.2.3" (as /32), "fe80::1%eth0" (zone dropped, /128) or a CIDR
// range "10.1.2.3/8" (masked to 10.0.0.0/8). White space around is ignored.
Result<IPPrefix> parsePrefixOrAddr(std::string_view text);

}  // namespace tessaline
