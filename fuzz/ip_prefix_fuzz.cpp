// IP prefixes and allowed networks: a parsed prefix has its host bits
// cleared, a length its family allows, and prints as text that parses back
// to the same prefix; its own network address lies inside it.
#include <algorithm>

#include "config/config_load.hpp"
#include "fuzz_check.hpp"

using namespace tessaline;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Fields in(data, size);
  std::vector<std::string> entries;
  while (!in.empty() || entries.empty()) {
    entries.emplace_back(in.next());
    if (entries.size() > 64) break;
  }
  for (const std::string& entry : entries) {
    auto prefix = parsePrefixOrAddr(entry);
    if (!prefix) continue;
    const int width = prefix->v6 ? 128 : 32;
    FUZZ_CHECK(prefix->bits >= 0 && prefix->bits <= width);
    for (int bit = prefix->bits; bit < width; ++bit) {
      FUZZ_CHECK((prefix->bytes[static_cast<std::size_t>(bit / 8)] & (0x80 >> (bit % 8))) == 0);
    }
    const std::string text = prefix->toString();
    auto back = parsePrefixOrAddr(text);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *prefix);
    const std::string network(reinterpret_cast<const char*>(prefix->bytes.data()),
                              prefix->v6 ? 16 : 4);
    // (An IPv4-mapped network is matched as the IPv4 address it carries.)
    const bool mapped = prefix->v6 &&
                        std::all_of(prefix->bytes.begin(), prefix->bytes.begin() + 10,
                                    [](unsigned char b) { return b == 0; }) &&
                        prefix->bytes[10] == 0xff && prefix->bytes[11] == 0xff;
    if (!mapped) FUZZ_CHECK(prefix->contains(network));
  }
  auto nets = parseNetworks("relay.allowed_networks", entries);
  if (nets) FUZZ_CHECK(nets->size() == entries.size());
  return 0;
}
