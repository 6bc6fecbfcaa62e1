#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "token/token.hpp"

namespace tessaline {

// Placeholder name -> replacement, built afresh for each request.
using PlaceholderTable = std::map<std::string, std::string>;

// Replaces every ${NAME} (one or more characters other than '}' between the
// braces, taken exactly) whose NAME is in `table`, in one left-to-right pass.
// Unknown names, "${}" and unclosed braces stay as written; values are
// inserted verbatim, without escaping and without being scanned again.
std::string substitute(std::string_view text, const PlaceholderTable& table);

// The custom login's table: USER, PASSWORD, DATA (login.data as it is) and
// AUTHSTRING (login.authstring, or Base64 of "user:password" when empty).
PlaceholderTable loginPlaceholders(const LoginConfig& login);

// The refresh request's table: DATA (refresh.data as it is) and REFRESHTOKEN
// (the held token's refresh token when there is one, else refresh.token).
PlaceholderTable refreshPlaceholders(const RefreshConfig& refresh, const TokenPtr& held);

// A relayed request's placeholders: ACCESSTOKEN (relay.fixedtoken when set,
// else `accessToken`), FIXEDTOKEN and IP. Built for every request, so it views
// its texts rather than copying them into a table.
struct RelayPlaceholders {
  std::string_view accessToken;
  std::string_view fixedToken;
  std::string_view clientIP;

  std::optional<std::string_view> find(std::string_view name) const;
};
RelayPlaceholders relayPlaceholders(const RelayConfig& relay, std::string_view accessToken,
                                    std::string_view clientIP);
std::string substitute(std::string_view text, const RelayPlaceholders& vars);
// The same for relay.url: each value is percent-encoded (every byte but
// letters, digits and "-._~"), so that a value can only ever be data inside
// the part of the URL it stands in: it cannot end a query value or a path
// segment, add a parameter, cut the URL at a '#', or move the host by adding
// '@', ':' or '/' to the authority. A plain token comes out unchanged.
std::string substituteURL(std::string_view text, const RelayPlaceholders& vars);

using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;

// Shell-style expansion of a credential that starts with "$": $NAME, ${NAME}
// and the one-character names $0-$9 $* $# $$ $@ $! $? $- take the variable's
// value (empty when unset); "${}" and an unclosed "${" are dropped; a "$"
// followed by anything else, or at the end, stays. Values that do not start
// with "$" are returned unchanged.
std::string expandCredential(std::string_view value, const EnvironmentLookup& getenv);

// Expands login.user, login.password and login.authstring in place.
void expandLoginCredentials(LoginConfig& login, const EnvironmentLookup& getenv);

// The process environment, for expandCredential.
std::optional<std::string> processEnvironment(std::string_view name);

}  // namespace tessaline
