/*
 * Turns the oldest OpenSSL error of this thread into text and empties the queue.
 */
#include "base/openssl_error.hpp"

#include <openssl/err.h>

namespace tessaline {

std::string takeOpenSSLError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  // Without a known reason string, the full error text is used.
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace tessaline
