#include "base/random_id.hpp"

#include <array>
#include <cstring>

#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "base/text.hpp"

namespace tessaline {

namespace {

constexpr std::size_t kIdBytes = 16;

// Random bytes drawn from the kernel's secure source a block at a time: a
// request identifier is taken on every request, and one system call per block
// costs far less than the library generator's work per byte. The process never
// forks, so no two processes can hand out the same block.
struct RandomBlock {
  std::array<unsigned char, 64 * kIdBytes> bytes{};
  std::size_t used = sizeof bytes;

  // 0 or the errno of the failed read.
  int take(unsigned char* out) {
    if (used == bytes.size()) {
      std::size_t filled = 0;
      while (filled < bytes.size()) {
        const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          return errno;
        }
        filled += static_cast<std::size_t>(n);
      }
      used = 0;
    }
    std::memcpy(out, bytes.data() + used, kIdBytes);
    // What was handed out is not kept.
    std::memset(bytes.data() + used, 0, kIdBytes);
    used += kIdBytes;
    return 0;
  }
};

}  // namespace

Result<std::string> randomID() {
  thread_local RandomBlock block;
  std::array<unsigned char, kIdBytes> bytes{};
  if (const int err = block.take(bytes.data()); err != 0) {
    return fail("random source failed: " + std::generic_category().message(err));
  }
  return hexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tessaline
