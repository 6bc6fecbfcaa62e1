#include "base/random_id.hpp"

#include <array>
#include <cstring>

#include <openssl/rand.h>

#include "base/openssl_error.hpp"
#include "base/text.hpp"

namespace tessaline {

namespace {

constexpr std::size_t kIdBytes = 16;

// Random bytes drawn from the secure source a block at a time: a request
// identifier is taken on every request, and each call into the source costs
// a system call for its fork check. The process never forks, so no two
// processes can hand out the same block.
struct RandomBlock {
  std::array<unsigned char, 64 * kIdBytes> bytes{};
  std::size_t used = sizeof bytes;

  bool take(unsigned char* out) {
    if (used == bytes.size()) {
      if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return false;
      used = 0;
    }
    std::memcpy(out, bytes.data() + used, kIdBytes);
    // What was handed out is not kept.
    std::memset(bytes.data() + used, 0, kIdBytes);
    used += kIdBytes;
    return true;
  }
};

}  // namespace

Result<std::string> randomID() {
  thread_local RandomBlock block;
  std::array<unsigned char, kIdBytes> bytes{};
  if (!block.take(bytes.data())) {
    return fail("random source failed: " + takeOpenSSLError("no entropy"));
  }
  return hexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tessaline
