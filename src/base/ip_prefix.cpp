/*
 * Parses IPv4 and IPv6 addresses and CIDR ranges with Boost.Asio into an IPPrefix whose host bits
 * are zeroed, prints it back, and tests addresses for membership. Parsing a bare address yields a
 * full-length prefix; contains compares against the stored bytes as they are, so it relies on
 * parsePrefixOrAddr having masked them.
 */
#include "base/ip_prefix.hpp"

#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "base/text.hpp"

namespace tessaline {

namespace ip = boost::asio::ip;

std::string IPPrefix::toString() const {
  std::string addr;
  if (v6) {
    ip::address_v6::bytes_type b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    addr = ip::address_v6(b).to_string();
  } else {
    ip::address_v4::bytes_type b;
    std::copy(bytes.begin(), bytes.begin() + 4, b.begin());
    addr = ip::address_v4(b).to_string();
  }
  return addr + "/" + std::to_string(bits);
}

bool IPPrefix::contains(std::string_view addressBytes) const {
  static constexpr unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4 prefix also matches the 16-byte form ::ffff:a.b.c.d, by dropping its first 12 bytes.
  if (!v6 && addressBytes.size() == 16 &&
      std::equal(addressBytes.begin(), addressBytes.begin() + 12,
                 reinterpret_cast<const char*>(mappedPrefix))) {
    addressBytes.remove_prefix(12);
  }
  if (addressBytes.size() != (v6 ? 16u : 4u)) return false;
  int full = bits / 8;
  for (int i = 0; i < full; ++i) {
    if (static_cast<unsigned char>(addressBytes[static_cast<std::size_t>(i)]) !=
        bytes[static_cast<std::size_t>(i)]) {
      return false;
    }
  }
  int rest = bits % 8;
  if (rest == 0) return true;
  // For bits 12, full is 1 and rest 4, so the mask is 0xF0 and only the top four bits of the
  // second byte are compared.
  auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (static_cast<unsigned char>(addressBytes[static_cast<std::size_t>(full)]) & mask) ==
         bytes[static_cast<std::size_t>(full)];
}

namespace {

Result<IPPrefix> parseAddress(std::string_view text, bool allowZone) {
  std::string s(text);
  if (allowZone) {
    auto pct = s.find('%');
    if (pct != std::string::npos && s.find(':') != std::string::npos) s.resize(pct);
  }
  auto unparsable = [&] { return fail("ParseAddr(" + quote(text) + "): unable to parse IP"); };
  // The parser reads a C string and would take "10.0.0.1\0x" for 10.0.0.1.
  if (s.find('\0') != std::string::npos) return unparsable();
  boost::system::error_code ec;
  ip::address a = ip::make_address(s, ec);
  if (ec) return unparsable();
  IPPrefix p;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), p.bytes.begin());
    p.bits = 32;
  } else {
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), p.bytes.begin());
    p.v6 = true;
    p.bits = 128;
  }
  return p;
}

}  // namespace

Result<IPPrefix> parsePrefixOrAddr(std::string_view text) {
  std::string_view s = trimSpace(text);
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return parseAddress(s, true);
  std::string_view addrPart = s.substr(0, slash);
  std::string_view bitsPart = s.substr(slash + 1);
  auto bad = [&] {
    return fail("netip.ParsePrefix(" + quote(s) + "): bad bits after slash: " + quote(bitsPart));
  };
  if (addrPart.find('%') != std::string_view::npos) {
    return fail("netip.ParsePrefix(" + quote(s) + "): IPv6 zones cannot be present in a prefix");
  }
  auto addr = parseAddress(addrPart, false);
  // Errors of the address part are prefixed with the whole prefix text.
  if (!addr) return fail("netip.ParsePrefix(" + quote(s) + "): " + addr.error().message());
  int bits = -1;
  // The length must be one to three digits with no leading zero: "0" is accepted, while "08" and
  // "" are refused.
  if (bitsPart.empty() || bitsPart.size() > 3 || (bitsPart.size() > 1 && bitsPart[0] == '0')) {
    return bad();
  }
  auto [ptr, ec] = std::from_chars(bitsPart.data(), bitsPart.data() + bitsPart.size(), bits);
  if (ec != std::errc() || ptr != bitsPart.data() + bitsPart.size()) return bad();
  int maxBits = addr->v6 ? 128 : 32;
  if (bits < 0 || bits > maxBits) {
    return fail("netip.ParsePrefix(" + quote(s) + "): prefix length out of range");
  }
  IPPrefix p = *addr;
  p.bits = bits;
  for (int i = 0; i < 16; ++i) {
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    if (keep <= 0) {
      p.bytes[static_cast<std::size_t>(i)] = 0;
    } else {
      p.bytes[static_cast<std::size_t>(i)] &= static_cast<unsigned char>(0xFF << (8 - keep));
    }
  }
  return p;
}

}  // namespace tessaline
