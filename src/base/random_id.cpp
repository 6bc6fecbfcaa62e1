#include "base/random_id.hpp"

#include <array>

#include <openssl/rand.h>

#include "base/openssl_error.hpp"
#include "base/text.hpp"

namespace tessaline {

Result<std::string> randomID() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return fail("random source failed: " + takeOpenSSLError("no entropy"));
  }
  return hexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tessaline
