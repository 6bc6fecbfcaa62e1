/*
 * Decides whether a destination IP address may be dialled. A literal address is unwrapped from its
 * IPv4-mapped form, turned into raw bytes and tested against a fixed table of non-public ranges.
 * An address in none of them passes, and so does one in the configured allowed_ ranges. control
 * parses a "host:port" string and applies the same check, and every refusal is built by
 * notAllowed.
 */
#include "relay/addr_guard.hpp"

#include <array>
#include <charconv>
#include <string>

#include "base/host_port.hpp"
#include "base/text.hpp"

namespace tessaline {

namespace ip = boost::asio::ip;

// Each refusal from notAllowed is built with this error as its second constructor argument.
const Error errDestinationNotAllowed("destination address not allowed");

namespace {

constexpr IPPrefix v4(unsigned char a, unsigned char b, unsigned char c, unsigned char d,
                      int bits) {
  return IPPrefix{false, {a, b, c, d}, bits};
}

constexpr IPPrefix v6(std::array<unsigned char, 16> bytes, int bits) {
  return IPPrefix{true, bytes, bits};
}

// Addresses a caller-chosen target must not reach. The link-local and
// interface-local multicast groups (ffx2::, ffx1::) lie inside ff00::/8.
constexpr std::array<IPPrefix, 19> kNonPublic = {
    v4(0, 0, 0, 0, 32),                                         // unspecified
    v6({}, 128),                                                // unspecified
    v4(127, 0, 0, 0, 8),                                        // loopback
    v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128),  // loopback
    v4(10, 0, 0, 0, 8),                                         // private
    v4(172, 16, 0, 0, 12),                                      // private
    v4(192, 168, 0, 0, 16),                                     // private
    v6({0xfc}, 7),                                              // unique local
    v4(169, 254, 0, 0, 16),                                     // link-local
    v6({0xfe, 0x80}, 10),                                       // link-local
    v4(224, 0, 0, 0, 4),                                        // multicast
    v6({0xff}, 8),                                              // multicast
    v4(0, 0, 0, 0, 8),                                          // "this network"
    v4(100, 64, 0, 0, 10),                                      // shared address space
    v4(192, 0, 0, 0, 24),                                       // protocol assignments
    v4(198, 18, 0, 0, 15),                                      // benchmarking
    v4(240, 0, 0, 0, 4),                                        // reserved, broadcast
    v6({0, 0x64, 0xff, 0x9b}, 96),                              // NAT64
    v6({0, 0x64, 0xff, 0x9b, 0, 1}, 48),                        // local NAT64
};

ip::address unmapped(const ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

// The 4 or 16 bytes of an address in the form IPPrefix::contains takes.
struct AddressBytes {
  // Sized for IPv6; `size` is 4 or 16 and limits the view to the bytes actually filled.
  std::array<unsigned char, 16> bytes{};
  std::size_t size = 0;
  std::string_view view() const {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), size);
  }
};

AddressBytes bytesOf(const ip::address& addr) {
  AddressBytes out;
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.bytes.begin());
    out.size = b.size();
  } else {
    auto b = addr.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), out.bytes.begin());
    out.size = b.size();
  }
  return out;
}

bool inAny(std::span<const IPPrefix> ranges, const AddressBytes& addr) {
  for (const IPPrefix& range : ranges) {
    if (range.contains(addr.view())) return true;
  }
  return false;
}

Error notAllowed(std::string detail) {
  return Error("destination address not allowed: " + detail, errDestinationNotAllowed);
}

bool validPort(std::string_view port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars accepts neither a sign nor surrounding spaces, and the end check rejects trailing
  // text. "" and "65536" fail, while "0" and "080" pass.
  return !port.empty() && ec == std::errc() && end == port.data() + port.size() && value <= 65535;
}

}  // namespace

bool isPublicAddr(const ip::address& addr) {
  return !inAny(kNonPublic, bytesOf(unmapped(addr)));
}

Status AddrGuard::check(const ip::address& addr) const {
  const ip::address a = unmapped(addr);
  const AddressBytes bytes = bytesOf(a);
  // Being in allowed_ only matters for a non-public address; a public one passes either way.
  if (!inAny(kNonPublic, bytes) || inAny(allowed_, bytes)) return {};
  return fail(
      notAllowed(a.to_string() + " is not a public address and is not in relay.allowed_networks"));
}

Status AddrGuard::control(std::string_view, std::string_view address) const {
  // The first argument is not used; only the address string is checked.
  auto cannotParse = [&] { return fail(notAllowed("cannot parse " + quote(address))); };
  auto hp = splitHostPort(address);
  // The address parser reads a C string and would stop at a NUL.
  if (!hp || !validPort(hp->port) || hp->host.find('\0') != std::string_view::npos) {
    return cannotParse();
  }
  boost::system::error_code ec;
  // make_address parses only literal addresses, so a host name ends in cannotParse.
  const ip::address addr = ip::make_address(hp->host, ec);
  // Brackets are for IPv6 only, and an IPv6 address needs them.
  const bool bracketed = address.starts_with('[');
  if (ec || addr.is_v6() != bracketed) return cannotParse();
  return check(addr);
}

// The prefixes' text forms joined by commas in the given order, so the same list always gives the
// same string. An empty list gives "".
std::string allowedNetworksKey(std::span<const IPPrefix> allowed) {
  std::string key;
  for (const IPPrefix& range : allowed) {
    if (!key.empty()) key += ',';
    key += range.toString();
  }
  return key;
}

}  // namespace tessaline
