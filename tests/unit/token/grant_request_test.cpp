#include "token/grant_request.hpp"

#include <map>

#include <gtest/gtest.h>

#include "token/form_body.hpp"
#include "token/templates.hpp"

namespace tessaline {
namespace {

constexpr const char* kForm = "application/x-www-form-urlencoded";

LoginConfig formLogin(std::string grant) {
  LoginConfig l;
  l.GrantType = std::move(grant);
  l.User = "alice";
  l.Password = "p&ss w";
  l.ClientID = "cid";
  l.ClientSecret = "sec";
  return l;
}

TEST(GrantRequest, FormGrantBodies) {
  struct Case {
    const char* name;
    LoginConfig login;
    std::string body;
  };
  LoginConfig password = formLogin("password");
  password.Scope = "read write";
  LoginConfig everything = formLogin("client_credentials");
  everything.Scope = "s";
  everything.Audience = "https://api.example/";
  everything.Resource = "r1";
  everything.Parameters = {{"AccessToken", "token"}};  // a response mapping, never sent
  LoginConfig post = formLogin("client_credentials");
  post.ClientAuth = "post";
  const Case cases[] = {
      {"password", password,
       "grant_type=password&username=alice&password=p%26ss+w&client_id=cid&client_secret=sec&"
       "scope=read+write"},
      {"client_credentials, empty settings left out", formLogin("client_credentials"),
       "grant_type=client_credentials&client_id=cid&client_secret=sec"},
      {"client_credentials with scope, audience and resource", everything,
       "grant_type=client_credentials&client_id=cid&client_secret=sec&scope=s&"
       "audience=https%3A%2F%2Fapi.example%2F&resource=r1"},
      {"explicit post", post, "grant_type=client_credentials&client_id=cid&client_secret=sec"},
  };
  for (const Case& c : cases) {
    auto req = buildGrantRequest(c.login);
    ASSERT_TRUE(req) << c.name << ": " << req.error().message();
    EXPECT_EQ(req->body, c.body) << c.name;
    EXPECT_EQ(req->headers, (StringMap{{"Content-Type", kForm}})) << c.name;
  }
}

TEST(GrantRequest, BasicClientAuthentication) {
  LoginConfig login = formLogin("client_credentials");
  login.ClientAuth = "basic";
  login.ClientID = "my client";
  login.ClientSecret = "s:e/c";
  login.Scope = "read";
  login.Headers = {{"authorization", "Bearer configured"},
                   {"content-type", "text/plain"},
                   {"x-trace-id", "abc"}};
  auto req = buildGrantRequest(login);
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->body, "grant_type=client_credentials&scope=read");
  // Base64 of "my+client:s%3Ae%2Fc": both halves form-encoded first.
  EXPECT_EQ(req->headers, (StringMap{{"Authorization", "Basic bXkrY2xpZW50OnMlM0FlJTJGYw=="},
                                     {"Content-Type", kForm},
                                     {"X-Trace-Id", "abc"}}));

  login.GrantType = "password";
  req = buildGrantRequest(login);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->body, "grant_type=password&username=alice&password=p%26ss+w&scope=read");
}

TEST(GrantRequest, JwtGrant) {
  LoginConfig login;
  login.GrantType = "jwt";
  login.JWTKey = "secret";
  login.JWTIssuer = "relay";
  login.ClientID = "cid";  // client credentials are never sent with an assertion
  login.ClientSecret = "sec";
  login.ClientAuth = "basic";
  login.Scope = "s1";
  login.Audience = "aud";
  login.Headers = {{"x-one", "1"}};
  auto req = buildGrantRequest(login);
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_TRUE(req->body.starts_with(
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=ey"))
      << req->body;
  EXPECT_TRUE(req->body.ends_with("&scope=s1&audience=aud")) << req->body;
  EXPECT_EQ(req->body.find("client"), std::string::npos) << req->body;
  EXPECT_EQ(req->headers, (StringMap{{"Content-Type", kForm}, {"X-One", "1"}}));

  login.JWTIssuer.clear();
  req = buildGrantRequest(login);
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().message(), "jwt grant requires jwt_issuer");
}

TEST(GrantRequest, CustomRequest) {
  LoginConfig login;
  login.User = "john doe";
  login.Password = "a&b${USER}";
  login.Data = "username=${USER}&password=${PASSWORD}&auth=${AUTHSTRING}&x=${UNKNOWN}${}";
  login.Headers = {{"content-type", "application/json"}, {"x-user", "${USER}/${DATA}"}};
  for (const char* grant : {"", "custom"}) {
    login.GrantType = grant;
    auto req = buildGrantRequest(login);
    ASSERT_TRUE(req) << grant;
    EXPECT_EQ(req->body,
              "username=john doe&password=a&b${USER}&auth=am9obiBkb2U6YSZiJHtVU0VSfQ==&x=${"
              "UNKNOWN}${}");
    EXPECT_EQ(req->headers, (StringMap{{"content-type", "application/json"},
                                       {"x-user", "john doe/" + login.Data}}));
  }
  login.AuthString = "configured";
  login.Data = "${AUTHSTRING}";
  auto req = buildGrantRequest(login);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->body, "configured");
}

TEST(GrantRequest, Errors) {
  struct Case {
    LoginConfig login;
    const char* error;
  };
  auto without = [](LoginConfig l, std::string LoginConfig::*field) {
    l.*field = "";
    return l;
  };
  const std::string passwordError =
      "password grant requires username, password, client_id, and client_secret";
  const std::string clientError = "client_credentials grant requires client_id and client_secret";
  const Case cases[] = {
      {without(formLogin("password"), &LoginConfig::User), passwordError.c_str()},
      {without(formLogin("password"), &LoginConfig::Password), passwordError.c_str()},
      {without(formLogin("password"), &LoginConfig::ClientID), passwordError.c_str()},
      {without(formLogin("password"), &LoginConfig::ClientSecret), passwordError.c_str()},
      {without(formLogin("client_credentials"), &LoginConfig::ClientID), clientError.c_str()},
      {without(formLogin("client_credentials"), &LoginConfig::ClientSecret), clientError.c_str()},
      {formLogin("implicit"), "unsupported grant type: implicit"},
      {formLogin("Password"), "unsupported grant type: Password"},
  };
  for (const Case& c : cases) {
    auto req = buildGrantRequest(c.login);
    ASSERT_FALSE(req) << c.error;
    EXPECT_EQ(req.error().message(), c.error);
  }
}

TEST(FormBody, EncodesAndSkipsEmptyValues) {
  FormBody form;
  form.add("a key", "x y+z/\xc3\xa9~-_.");
  form.add("empty", "");
  form.addEncoded("raw=%41");
  form.add("b", "1");
  EXPECT_EQ(form.encode(), "a+key=x+y%2Bz%2F%C3%A9~-_.&raw=%41&b=1");
  EXPECT_EQ(FormBody().encode(), "");
}

TEST(Substitute, PlaceholderRules) {
  const PlaceholderTable table = {
      {"A", "1"}, {"B", "${A}"}, {"x:y", "colon"}, {" A ", "spaced"}, {"E", ""}};
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"${A}${A}-${E}-", "11--"},
      {"${B}", "${A}"},  // values are not scanned again
      {"${C}", "${C}"},
      {"${}${A}", "${}1"},
      {"$${A}", "$1"},
      {"${A", "${A"},
      {"${a${A}", "${a${A}"},  // the name runs to the first closing brace
      {"${ A }", "spaced"},    // names are taken exactly
      {"${ USER }", "${ USER }"},
      {"${x:y}", "colon"},
      {"$A {A} $(A)", "$A {A} $(A)"},
      {"${A}}", "1}"},
      {"{${A}", "{1"},
      {"a=${A}&b=${B}", "a=1&b=${A}"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(substitute(c.in, table), c.out) << c.in;
}

TEST(Placeholders, Tables) {
  LoginConfig login;
  login.User = "u";
  login.Password = "p:w";
  login.Data = "d=${USER}";
  EXPECT_EQ(
      loginPlaceholders(login),
      (PlaceholderTable{
          {"AUTHSTRING", "dTpwOnc="}, {"DATA", "d=${USER}"}, {"PASSWORD", "p:w"}, {"USER", "u"}}));

  RefreshConfig refresh;
  refresh.Token = "configured";
  refresh.Data = "${REFRESHTOKEN}";
  auto held = std::make_shared<Token>();
  EXPECT_EQ(refreshPlaceholders(refresh, nullptr).at("REFRESHTOKEN"), "configured");
  EXPECT_EQ(refreshPlaceholders(refresh, held).at("REFRESHTOKEN"), "configured");
  held->RefreshToken = "obtained";
  EXPECT_EQ(refreshPlaceholders(refresh, held),
            (PlaceholderTable{{"DATA", "${REFRESHTOKEN}"}, {"REFRESHTOKEN", "obtained"}}));

  RelayConfig relay;
  const std::string_view text = "${ACCESSTOKEN}|${FIXEDTOKEN}|${IP}|${ACCESS}|${}";
  EXPECT_EQ(substitute(text, relayPlaceholders(relay, "tok", "10.0.0.1")),
            "tok||10.0.0.1|${ACCESS}|${}");
  relay.FixedToken = "fixed";
  EXPECT_EQ(substitute(text, relayPlaceholders(relay, "tok", "::1")),
            "fixed|fixed|::1|${ACCESS}|${}");
}

std::optional<std::string> fakeEnvironment(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> env = {
      {"PASS", "secret"}, {"P A", "spaced"}, {"1", "one"}, {"?", "status"}, {"EMPTY", ""}};
  if (auto it = env.find(name); it != env.end()) return it->second;
  return std::nullopt;
}

TEST(ExpandCredential, ShellRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"$PASS", "secret"},
      {"${PASS}", "secret"},
      {"$PASS-x", "secret-x"},
      {"$PASS_X", ""},
      {"$UNSET", ""},
      {"$EMPTY!", "!"},
      {"${P A}", "spaced"},
      {"$1x", "onex"},
      {"$?", "status"},
      {"${?}", "status"},
      {"$$", ""},
      {"${}abc", "abc"},
      {"${PASS", "PASS"},  // "${" without its brace is dropped, the rest stays
      {"$", "$"},
      {"$%x", "$%x"},
      {"${PASS}$", "secret$"},
      {"$PASS$PASS", "secretsecret"},
      {"$PASS and $ more", "secret and $ more"},
      {"a$PASS", "a$PASS"},  // only a leading "$" triggers expansion
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expandCredential(c.in, fakeEnvironment), c.out) << c.in;
}

TEST(ExpandCredential, LoginFieldsInPlace) {
  LoginConfig login = formLogin("password");
  login.User = "${PASS}";
  login.Password = "$UNSET";
  login.AuthString = "x$PASS";
  login.ClientSecret = "$PASS";
  expandLoginCredentials(login, fakeEnvironment);
  EXPECT_EQ(login.User, "secret");
  EXPECT_EQ(login.Password, "");
  EXPECT_EQ(login.AuthString, "x$PASS");
  EXPECT_EQ(login.ClientSecret, "$PASS");  // not a credential that is expanded
  auto req = buildGrantRequest(login);
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().message(),
            "password grant requires username, password, client_id, and client_secret");
}

}  // namespace
}  // namespace tessaline
