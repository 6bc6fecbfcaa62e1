#pragma once

#include <string>

#include "base/error.hpp"

namespace tessaline {

extern const Error errInvalidLoginConfiguration;  // "invalid login configuration"
extern const Error errRefreshNotPossible;         // "refresh not possible"

// A token endpoint answer whose status is not 2xx.
struct IdPError {
  int Status = 0;
  std::string Code;         // the answer's "error" member, when text
  std::string Description;  // its "error_description" member, when text

  // "token endpoint returned 401 Unauthorized: invalid_client (details)"
  std::string text() const;
  // Retrying cannot help: a permanent OAuth error code, or a 4xx other than
  // 408 and 429.
  bool permanent() const;
  Error toError() const { return Error::withPayload(text(), *this); }
};

// True for an IdPError that is permanent, or else for an invalid login
// configuration, found at any depth of wrapping.
bool isPermanentLoginError(const Error& err);

}  // namespace tessaline
