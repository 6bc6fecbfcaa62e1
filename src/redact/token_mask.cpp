/*
 * Builds a token's printable mask; for a 20-byte token it keeps the first four bytes and appends
 * "…(len=20)".
 */
#include "redact/token_mask.hpp"

namespace tessaline {

std::string maskToken(std::string_view token) {
  if (token.empty()) return {};
  if (token.size() <= 8) return "[REDACTED]";
  std::string out(token.substr(0, 4));
  out.append("\u2026(len=");
  out.append(std::to_string(token.size()));
  out.push_back(')');
  return out;
}

}  // namespace tessaline
