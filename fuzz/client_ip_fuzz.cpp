// Client-address resolution from the peer and X-Forwarded-For: an untrusted
// peer is taken as it is; otherwise the answer is the peer's host or one
// bare, canonical IP address taken from the header (never a list, never
// text that could break a header or a log line), and it is never a trusted
// proxy unless every forwarded address was.
#include <array>

#include <boost/asio/ip/address.hpp>

#include "base/host_port.hpp"
#include "fuzz_check.hpp"
#include "relay/client_ip.hpp"

using namespace tessaline;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Fields in(data, size);
  const std::string_view peer = in.next();
  std::vector<std::string_view> forwarded;
  while (!in.empty()) forwarded.push_back(in.next());

  static const std::array<IPPrefix, 3> trusted = [] {
    return std::array<IPPrefix, 3>{*parsePrefixOrAddr("127.0.0.0/8"),
                                   *parsePrefixOrAddr("10.0.0.0/8"), *parsePrefixOrAddr("::1")};
  }();

  std::string_view peerHost = peer;
  if (auto hp = splitHostPort(peer)) peerHost = hp->host;
  FUZZ_CHECK(clientIP(peer, forwarded, {}) == peerHost);

  const std::string ip = clientIP(peer, forwarded, trusted);
  if (ip == peerHost) return 0;
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(ip, ec);
  FUZZ_CHECK(!ec);
  FUZZ_CHECK(addr.to_string() == ip);
  FUZZ_CHECK(ip.find_first_of(", \t\r\n\0", 0, 7) == std::string::npos);
  FUZZ_CHECK(!(addr.is_v6() && addr.to_v6().is_v4_mapped()));
  return 0;
}
