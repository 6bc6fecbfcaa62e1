// Configuration decoding and checking as one: any bytes give a checked
// record or an error, the same bytes give the same outcome twice, and a
// record that passes holds only normalised relay settings.
#include <algorithm>

#include "fuzz_check.hpp"
#include "relay/target.hpp"
#include "startup/config_parse.hpp"

using namespace tessaline;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto cfg = parseConfig(bytes, nullptr);
  auto again = parseConfig(bytes, nullptr);
  FUZZ_CHECK(cfg.has_value() == again.has_value());
  if (!cfg) {
    FUZZ_CHECK(!cfg.error().message().empty());
    FUZZ_CHECK(cfg.error().message() == again.error().message());
    return 0;
  }
  const RelayConfig& relay = (*cfg)->Relay;
  const auto mode = parseRelayMode(relay.Mode);
  FUZZ_CHECK(mode.has_value());
  FUZZ_CHECK(!relay.Method.empty());
  if (*mode == RelayMode::Parameter) {
    for (const std::string& host : relay.AllowedHosts) {
      FUZZ_CHECK(!host.empty());
      FUZZ_CHECK(
          std::none_of(host.begin(), host.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
      FUZZ_CHECK(host.front() != ' ' && host.back() != ' ');
    }
    FUZZ_CHECK(relay.allowedNets.size() == relay.AllowedNetworks.size());
  }
  FUZZ_CHECK((*cfg)->trustedNets.size() == (*cfg)->TrustedProxies.size());
  return 0;
}
