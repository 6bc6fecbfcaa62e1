/*
 * Renders a token as one log line, passing both token strings through maskToken and the expiry
 * through formatRFC3339; tokenText also handles a null pointer.
 */
#include "token/token.hpp"

#include "redact/token_mask.hpp"

namespace tessaline {

std::string Token::toString() const {
  std::string out = "{AccessToken:";
  out.append(maskToken(AccessToken));
  out.append(" RefreshToken:");
  out.append(maskToken(RefreshToken));
  out.append(" ExpiresAt:");
  out.append(formatRFC3339(ExpiresAt));
  out.push_back('}');
  return out;
}

std::string tokenText(const TokenPtr& token) {
  if (!token) return "<nil>";
  return token->toString();
}

}  // namespace tessaline
