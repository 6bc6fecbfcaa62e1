/*
 * Describes a failed token endpoint answer and decides whether retrying it is pointless.
 */
#include "token/idp_error.hpp"

#include <array>
#include <string_view>

#include "base/http_status.hpp"

namespace tessaline {

const Error errInvalidLoginConfiguration("invalid login configuration");
const Error errRefreshNotPossible("refresh not possible");

std::string IdPError::text() const {
  std::string out = "token endpoint returned " + std::to_string(Status) + " ";
  out += statusText(Status);
  // A description is shown only when a code is present.
  if (!Code.empty()) {
    out += ": " + Code;
    if (!Description.empty()) out += " (" + Description + ")";
  }
  return out;
}

bool IdPError::permanent() const {
  static constexpr std::array<std::string_view, 6> permanentCodes = {
      "invalid_request",     "invalid_client",         "invalid_grant",
      "unauthorized_client", "unsupported_grant_type", "invalid_scope"};
  // A listed code counts as permanent whatever the status, so a 500 with invalid_grant is
  // permanent; otherwise 401 is permanent, while 408, 429 and 503 are not.
  for (std::string_view c : permanentCodes) {
    if (Code == c) return true;
  }
  return Status >= 400 && Status <= 499 && Status != 408 && Status != 429;
}

bool isPermanentLoginError(const Error& err) {
  if (const IdPError* idp = as<IdPError>(err)) return idp->permanent();
  return is(err, errInvalidLoginConfiguration);
}

}  // namespace tessaline
