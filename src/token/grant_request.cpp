/*
 * Turns the login settings into the body and headers of a token request, chosen by grant type. The
 * form grants share completeForm, which adds client credentials, scope, audience and resource; a
 * custom login instead fills placeholders in login.data and login.headers.
 */
#include "token/grant_request.hpp"

#include "base/text.hpp"
#include "token/form_body.hpp"
#include "token/jwt_assertion.hpp"
#include "token/templates.hpp"

namespace tessaline {
namespace {

GrantRequest customRequest(const LoginConfig& login) {
  const PlaceholderTable table = loginPlaceholders(login);
  GrantRequest req;
  req.body = substitute(login.Data, table);
  // Header names stay as written here, while the form path canonicalises them.
  for (const auto& [name, value] : login.Headers) req.headers[name] = substitute(value, table);
  return req;
}

GrantRequest completeForm(const LoginConfig& login, FormBody form, bool clientAuth) {
  GrantRequest req;
  for (const auto& [name, value] : login.Headers) req.headers[canonicalHeaderKey(name)] = value;
  // Set after the configured headers are copied, so it replaces any Content-Type given there.
  req.headers["Content-Type"] = "application/x-www-form-urlencoded";
  if (clientAuth) {
    if (login.ClientAuth == "basic") {
      // The ID and the secret are each form-encoded before being joined with ':' and
      // base64-encoded.
      req.headers["Authorization"] = "Basic " + base64Encode(formEncode(login.ClientID) + ":" +
                                                             formEncode(login.ClientSecret));
    } else {
      form.add("client_id", login.ClientID);
      form.add("client_secret", login.ClientSecret);
    }
  }
  form.add("scope", login.Scope);
  form.add("audience", login.Audience);
  form.add("resource", login.Resource);
  req.body = form.encode();
  return req;
}

}  // namespace

Result<GrantRequest> buildGrantRequest(const LoginConfig& login) {
  const std::string& grant = login.GrantType;
  FormBody form;
  if (grant == "jwt") {
    auto assertion = buildJWTAssertion(login);
    if (!assertion) return fail(assertion.error());
    form.addEncoded(std::move(*assertion));
    // The JWT form gets no client_id or client_secret because clientAuth is false.
    return completeForm(login, std::move(form), false);
  }
  // An empty grant type means a custom login.
  if (grant.empty() || grant == "custom") return customRequest(login);
  if (grant == "password") {
    // All four must be non-empty; otherwise add would silently drop an empty one.
    if (login.User.empty() || login.Password.empty() || login.ClientID.empty() ||
        login.ClientSecret.empty()) {
      return fail("password grant requires username, password, client_id, and client_secret");
    }
    form.add("grant_type", "password");
    form.add("username", login.User);
    form.add("password", login.Password);
    return completeForm(login, std::move(form), true);
  }
  if (grant == "client_credentials") {
    if (login.ClientID.empty() || login.ClientSecret.empty()) {
      return fail("client_credentials grant requires client_id and client_secret");
    }
    form.add("grant_type", "client_credentials");
    return completeForm(login, std::move(form), true);
  }
  return fail("unsupported grant type: " + grant);
}

}  // namespace tessaline
