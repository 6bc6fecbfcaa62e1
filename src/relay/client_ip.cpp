/*
 * Derives the caller's address from the connection peer and the X-Forwarded-For lines, trusting a
 * forwarded value only while every hop to its right lies in a trusted range. Parsing unmaps
 * IPv4-mapped IPv6 addresses first, so both the range checks and the returned text treat them as
 * IPv4.
 */
#include "relay/client_ip.hpp"

#include <optional>

#include "base/host_port.hpp"
#include "base/text.hpp"

namespace tessaline {

namespace ip = boost::asio::ip;

namespace {

std::optional<ip::address> parseAddress(std::string_view text) {
  // The parser reads a C string and would take "10.0.0.1\0x" for 10.0.0.1.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  ip::address addr = ip::make_address(text, ec);
  if (ec) return std::nullopt;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

// Does no unmapping itself; callers pass addresses that are already unmapped.
bool trustedUnmapped(const ip::address& addr, std::span<const IPPrefix> trusted) {
  std::string bytes;
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    bytes.assign(b.begin(), b.end());
  } else {
    auto b = addr.to_v6().to_bytes();
    bytes.assign(b.begin(), b.end());
  }
  for (const IPPrefix& range : trusted) {
    if (range.contains(bytes)) return true;
  }
  return false;
}

}  // namespace

bool isTrusted(const ip::address& addr, std::span<const IPPrefix> trusted) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return trustedUnmapped(ip::make_address_v4(ip::v4_mapped, addr.to_v6()), trusted);
  }
  return trustedUnmapped(addr, trusted);
}

std::string clientIP(std::string_view peer, std::span<const std::string_view> forwardedFor,
                     std::span<const IPPrefix> trusted) {
  std::string_view host = peer;
  if (auto hp = splitHostPort(peer)) host = hp->host;
  std::string candidate(host);
  if (trusted.empty()) return candidate;
  auto peerAddr = parseAddress(host);
  // When the peer is unparsable or untrusted, the header is ignored and the peer's host is
  // returned unchanged.
  if (!peerAddr || !trustedUnmapped(*peerAddr, trusted)) return candidate;

  // Walked from the right, as the nearest proxies append on the right.
  for (auto line = forwardedFor.rbegin(); line != forwardedFor.rend(); ++line) {
    std::string_view rest = *line;
    while (true) {
      const std::size_t comma = rest.rfind(',');
      auto addr =
          parseAddress(trimSpace(comma == std::string_view::npos ? rest : rest.substr(comma + 1)));
      if (!addr) return candidate;
      candidate = addr->to_string();
      if (!trustedUnmapped(*addr, trusted)) return candidate;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  // Reached only when every forwarded address is trusted, leaving the left-most one.
  return candidate;
}

}  // namespace tessaline
