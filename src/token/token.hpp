#pragma once

#include <memory>
#include <string>

#include "base/time_format.hpp"

namespace tessaline {

// An access token obtained from the token endpoint. Built once and never
// changed; holders share it read-only and a renewal replaces the whole record.
struct Token {
  std::string AccessToken;
  std::string RefreshToken;
  SystemTime IssuedAt;
  // The instant from which the token counts as expired, safety margin
  // already subtracted.
  SystemTime ExpiresAt;

  // "{AccessToken:%s RefreshToken:%s ExpiresAt:%s}" with both tokens masked
  // and the expiry as an RFC 3339 timestamp.
  std::string toString() const;
};

using TokenPtr = std::shared_ptr<const Token>;

// The text form of a possibly absent token: "<nil>" when absent.
std::string tokenText(const TokenPtr& token);

}  // namespace tessaline
