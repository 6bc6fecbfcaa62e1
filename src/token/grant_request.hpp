#pragma once

#include <string>

#include "base/error.hpp"
#include "config/config.hpp"

namespace tessaline {

// The content of a login request to the token endpoint.
struct GrantRequest {
  std::string body;
  StringMap headers;
};

// The login request for login.grant_type: a form body for "password",
// "client_credentials" and "jwt" (with Content-Type set and, under
// client_auth "basic", an Authorization header), or login.data and
// login.headers with their placeholders filled for a custom login ("" or
// "custom"). Credentials are expected to be expanded already.
Result<GrantRequest> buildGrantRequest(const LoginConfig& login);

}  // namespace tessaline
