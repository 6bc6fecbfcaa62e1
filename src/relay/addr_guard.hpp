#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error.hpp"
#include "base/ip_prefix.hpp"

namespace tessaline {

// "destination address not allowed": wrapped by every refusal of the guard.
extern const Error errDestinationNotAllowed;

// Whether the address may be reached by a target a caller chose: false for
// unspecified, loopback, private, link-local, multicast and the reserved
// ranges 0.0.0.0/8, 100.64.0.0/10, 192.0.0.0/24, 198.18.0.0/15, 240.0.0.0/4,
// 64:ff9b::/96 and 64:ff9b:1::/48. An IPv4-mapped IPv6 address is judged as
// the IPv4 address it carries.
bool isPublicAddr(const boost::asio::ip::address& addr);

// The guard of relayed connections in mode parameter, checked against every
// numeric address a connection is about to be opened to (after name
// resolution, so a permitted host name that resolves to an internal address
// is still refused).
class AddrGuard {
 public:
  // `allowed`: relay.allowed_networks, the ranges that are reachable even
  // though they are not public.
  explicit AddrGuard(std::vector<IPPrefix> allowed) : allowed_(std::move(allowed)) {}

  // Accepts a public address or one inside an allowed range; otherwise an
  // error wrapping errDestinationNotAllowed that names the address.
  Status check(const boost::asio::ip::address& addr) const;

  // The same for a dial destination written "ip:port" or "[ip]:port"; a text
  // that is not one is refused too. `network` ("tcp", "tcp4", ...) is not
  // consulted.
  Status control(std::string_view network, std::string_view address) const;

  const std::vector<IPPrefix>& allowed() const { return allowed_; }

 private:
  std::vector<IPPrefix> allowed_;
};

// The text that identifies an allowed-range list, for sharing one guarded
// transport between requests: the ranges in order as address/prefix-length,
// separated by commas.
std::string allowedNetworksKey(std::span<const IPPrefix> allowed);

}  // namespace tessaline
