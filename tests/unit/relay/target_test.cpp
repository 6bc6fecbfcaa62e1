#include "relay/target.hpp"

#include <gtest/gtest.h>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "client/proxy_selector.hpp"
#include "relay/relay_body.hpp"
#include "token/templates.hpp"

namespace tessaline {
namespace {

const std::vector<std::string> kAllowed = {
    "api.example.com", "*.example.org",        "10.1.2.3",           "::1",
    "[::1]:8443",      "svc.example.net:8443", "*.wild.example:9000"};

std::string text(boost::urls::url_view url) {
  return std::string(url.buffer());
}

TargetSettings parameterMode() {
  return TargetSettings{RelayMode::Parameter, "external_url", kAllowed};
}

TEST(ResolveTargetURL, ParameterModeAcceptsAbsoluteTargetsOnAllowedHosts) {
  struct Case {
    const char *target, *url;
  } cases[] = {
      {"https://api.example.com/v1/x?b=2&a=1", "https://api.example.com/v1/x?b=2&a=1"},
      {" \thttps://api.example.com/v1\n", "https://api.example.com/v1"},
      // No port in the entry: only the host name is compared, in any case.
      {"https://API.example.com:443/x", "https://API.example.com:443/x"},
      {"HTTP://api.example.com", "HTTP://api.example.com"},
      {"https://a.b.example.org/", "https://a.b.example.org/"},
      {"https://api.example.com/p?q=1#frag", "https://api.example.com/p?q=1"},
      {"https://api.example.com/p#a#b", "https://api.example.com/p"},
      // Bytes callers leave unescaped are escaped, not refused.
      {"https://api.example.com/a b/{c}?q=x|y[0]",
       "https://api.example.com/a%20b/%7Bc%7D?q=x%7Cy%5B0%5D"},
      // The caller's path travels unchanged, dot segments and escapes included.
      {"https://api.example.com/%2e%2e/admin/../x", "https://api.example.com/%2e%2e/admin/../x"},
      {"http://10.1.2.3:8080/", "http://10.1.2.3:8080/"},
      {"http://[::1]/", "http://[::1]/"},
      {"http://[::1]:9/x", "http://[::1]:9/x"},
      {"http://[::1]:8443/x", "http://[::1]:8443/x"},
      {"https://svc.example.net:8443/", "https://svc.example.net:8443/"},
      {"https://x.wild.example:9000/", "https://x.wild.example:9000/"},
  };
  for (const auto& c : cases) {
    auto url = resolveTargetURL(parameterMode(), c.target, true, "/ignored");
    ASSERT_TRUE(url.has_value()) << c.target << ": " << url.error().error.message();
    EXPECT_EQ(text(*url), c.url) << c.target;
  }
}

TEST(ResolveTargetURL, ParameterModeRefusals) {
  const std::string missing = "missing required parameter \"external_url\"";
  const std::string invalid = "parameter \"external_url\" is not a valid URL";
  const std::string notAbsolute =
      "parameter \"external_url\" must be an absolute http or https URL";
  auto notAllowed = [](const char* host) {
    return "host \"" + std::string(host) + "\" is not in relay.allowed_hosts";
  };
  struct Case {
    std::string target;
    bool present;
    int status;
    std::string message;
  } cases[] = {
      {"", false, 400, missing},
      {"https://api.example.com/", false, 400, missing},
      {"", true, 400, missing},
      {" \t\n", true, 400, missing},
      {"https://api.example.com/%zz", true, 400, invalid},
      {"https://api.example.com/\x01", true, 400, invalid},
      {std::string("https://api.example.com/\0x", 26), true, 400, invalid},
      {"https://api%2eexample.com/", true, 400, invalid},
      {"https://evil.com%2f.api.example.com/", true, 400, invalid},
      {"https://evil.com\\@api.example.com/", true, 400, invalid},
      {"https://api.example.com\\.evil.com/", true, 400, invalid},
      {"https://[fe80::1%25eth0]/", true, 400, invalid},
      {"https://[v1.x]/", true, 400, invalid},
      {"https://[::1/", true, 400, invalid},
      {"http://api.example.com:80x/", true, 400, invalid},
      {"http://api.example.com:443:80/", true, 400, invalid},
      {"http://api.exa mple.com/", true, 400, invalid},
      {"ftp://api.example.com/", true, 400, notAbsolute},
      {"javascript:alert(1)", true, 400, notAbsolute},
      {"api.example.com/path", true, 400, notAbsolute},
      {"api.example.com:443/path", true, 400, notAbsolute},
      {"//api.example.com/path", true, 400, notAbsolute},
      {"/path", true, 400, notAbsolute},
      {"http:api.example.com", true, 400, notAbsolute},
      {"https:///path", true, 400, notAbsolute},
      {"https://:443/", true, 400, notAbsolute},
      {"https://user@api.example.com/", true, 400, notAbsolute},
      {"https://user:pw@api.example.com/", true, 400, notAbsolute},
      {"https://@api.example.com/", true, 400, notAbsolute},
      {"https://api.example.com@evil.com/", true, 400, notAbsolute},
      {"https://api.example.com:443@evil.com/", true, 400, notAbsolute},
      {"https://evil.com/", true, 403, notAllowed("evil.com")},
      {"https://EVIL.com:8080/", true, 403, notAllowed("EVIL.com:8080")},
      {"https://example.org/", true, 403, notAllowed("example.org")},
      {"https://api.example.com.evil.com/", true, 403, notAllowed("api.example.com.evil.com")},
      {"https://api.example.com./", true, 403, notAllowed("api.example.com.")},
      {"https://evil.com#@api.example.com", true, 403, notAllowed("evil.com")},
      {"https://evil.com?@api.example.com", true, 403, notAllowed("evil.com")},
      {"https://evil.com/@api.example.com", true, 403, notAllowed("evil.com")},
      // A host that starts with an allowed address is a different host.
      {"https://10.1.2.3.evil.com/", true, 403, notAllowed("10.1.2.3.evil.com")},
      {"http://0xa.1.2.3/", true, 403, notAllowed("0xa.1.2.3")},
      {"http://[::2]/", true, 403, notAllowed("[::2]")},
      {"http://[::ffff:10.1.2.3]/", true, 403, notAllowed("[::ffff:10.1.2.3]")},
      // Entries with a port need that port.
      {"https://svc.example.net/", true, 403, notAllowed("svc.example.net")},
      {"https://svc.example.net:443/", true, 403, notAllowed("svc.example.net:443")},
      {"https://wild.example:9000/", true, 403, notAllowed("wild.example:9000")},
      {"https://x.wild.example/", true, 403, notAllowed("x.wild.example")},
      {"https://x.wild.example:9001/", true, 403, notAllowed("x.wild.example:9001")},
  };
  for (const auto& c : cases) {
    auto url = resolveTargetURL(parameterMode(), c.target, c.present, "/");
    ASSERT_FALSE(url.has_value()) << c.target << " -> " << text(*url);
    EXPECT_EQ(url.error().status, c.status) << c.target;
    EXPECT_EQ(url.error().error.message(), c.message) << c.target;
  }
}

TEST(ResolveTargetURL, NamesTheConfiguredParameter) {
  TargetSettings settings = parameterMode();
  settings.urlParam = "to\"go";
  auto url = resolveTargetURL(settings, "", false, "/");
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error().error.message(), R"(missing required parameter "to\"go")");
}

// Whatever a caller writes, an accepted target must lead where the allowed
// hosts say: the client's own URL parser has to see the host that was
// matched. Targets are assembled from pieces known to confuse parsers.
TEST(ResolveTargetURL, AcceptedTargetsReachTheMatchedHostInTheClientsParser) {
  const char* schemes[] = {"https://", "HTTP://", "https:/", "https:\\\\", "https:", ""};
  const char* userinfos[] = {"", "user@", "api.example.com@", "a:b@", "@"};
  const char* hosts[] = {"api.example.com",
                         "evil.com",
                         "10.1.2.3",
                         "10.1.2.3.evil.com",
                         "[::1]",
                         "[::ffff:127.0.0.1]",
                         "x.example.org",
                         "API.EXAMPLE.COM",
                         "api.example.com%00",
                         "evil.com%40api.example.com",
                         "evil.com\\",
                         "x.example.org.evil.com",
                         "evil.com\\x.example.org"};
  const char* ports[] = {"", ":443", ":8443", ":", ":0x1", ":99999", ":443x"};
  const char* rests[] = {"",
                         "/",
                         "/p?q=1",
                         "#@evil.com",
                         "?@evil.com",
                         "\\@evil.com/",
                         "/../..",
                         ";@evil.com",
                         " @evil.com",
                         "%2F@evil.com",
                         "\t.evil.com",
                         ".evil.com",
                         ":80@evil.com"};
  int accepted = 0;
  for (const char* scheme : schemes) {
    for (const char* userinfo : userinfos) {
      for (const char* host : hosts) {
        for (const char* port : ports) {
          for (const char* rest : rests) {
            const std::string target = std::string(scheme) + userinfo + host + port + rest;
            auto url = resolveTargetURL(parameterMode(), target, true, "/");
            if (!url) {
              EXPECT_TRUE(url.error().status == 400 || url.error().status == 403) << target;
              continue;
            }
            ++accepted;
            ASSERT_TRUE(matchAllowedHost(*url, kAllowed)) << target;
            auto seen = net::splitUrl(text(*url));
            if (!seen) continue;  // the client refuses it: no request is made
            EXPECT_EQ(seen->host, toLowerAscii(url->encoded_host_address()))
                << target << " -> " << text(*url);
            // "h:" has an empty port, which means the scheme's default.
            const std::string written(url->port());
            EXPECT_EQ(seen->explicitPort, !written.empty()) << target;
            if (!written.empty()) {
              EXPECT_EQ(seen->port, written) << target;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(accepted, 0);
}

TEST(ResolveTargetURL, HugeTargetsAreHandledInOnePass) {
  const std::string longPath = "https://api.example.com/" + std::string(1 << 20, 'a');
  auto ok = resolveTargetURL(parameterMode(), longPath, true, "/");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->encoded_path().size(), (1u << 20) + 1);

  const std::string longHost = "https://" + std::string(1 << 20, 'a') + ".com/";
  auto refused = resolveTargetURL(parameterMode(), longHost, true, "/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 403);

  for (char filler : {'[', '%', '@', ':', '#', '\\', '/', '?'}) {
    std::string odd = "https://api.example.com" + std::string(1 << 18, filler);
    auto r = resolveTargetURL(parameterMode(), odd, true, "/");
    if (r) {
      EXPECT_TRUE(matchAllowedHost(*r, kAllowed)) << filler;
    }
  }
}

TEST(ResolveTargetURL, SingleModeUsesTheRelayURLAsItIs) {
  TargetSettings settings{RelayMode::Single, "external_url", {}};
  auto url = resolveTargetURL(settings, "https://up.example.com/api/op?k=v#f", true, "/anything");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(text(*url), "https://up.example.com/api/op?k=v#f");
  // No address or host check here: the operator chose the URL.
  url = resolveTargetURL(settings, "http://10.0.0.5/", true, "/");
  ASSERT_TRUE(url.has_value());
}

TEST(ResolveTargetURL, PassthroughJoinsTheRequestPath) {
  struct Case {
    const char *relayURL, *path, *url;
  } cases[] = {
      {"http://up/api", "/users/42/", "http://up/api/users/42"},
      {"http://up/api", "/", "http://up/api"},
      {"http://up/api/", "/", "http://up/api"},
      {"http://up", "/", "http://up/"},
      {"http://up", "/a//b", "http://up/a/b"},
      {"http://up/api/", "/x/./y/../z", "http://up/api/x/z"},
      // Cleaning works on the joined path and never rises above the root.
      {"http://up/api", "/../../etc/passwd", "http://up/etc/passwd"},
      {"http://up/api?x=1#f", "/q", "http://up/api/q?x=1#f"},
      // The decoded request path is escaped again where it must be.
      {"http://up/api", "/a b/c?d#e%", "http://up/api/a%20b/c%3Fd%23e%25"},
      {"http://up/a%20b", "/c", "http://up/a%20b/c"},
      {"http://up:8080/base", "x", "http://up:8080/base/x"},
      {"http://[::1]:8080", "/x", "http://[::1]:8080/x"},
      {"http://1.2.3.4.nip.io/api", "/x", "http://1.2.3.4.nip.io/api/x"},
      {"http://up/p a t h", "/x", "http://up/p%20a%20t%20h/x"},
      // A relay URL read before is reused unaltered by the paths joined to it since.
      {"http://up/p a t h", "/y", "http://up/p%20a%20t%20h/y"},
      {"http://up/api", "/users/42/", "http://up/api/users/42"},
  };
  TargetSettings settings{RelayMode::Passthrough, "external_url", {}};
  for (const auto& c : cases) {
    auto url = resolveTargetURL(settings, c.relayURL, true, c.path);
    ASSERT_TRUE(url.has_value()) << c.relayURL << " " << c.path;
    EXPECT_EQ(text(*url), c.url) << c.relayURL << " " << c.path;
  }
}

// relay.url with the token substituted, resolved and its query merged as for a
// GET: the URL the upstream receives, or the refusal's error text.
std::string relayedURL(RelayMode mode, std::string_view relayURL, std::string_view token,
                       std::string_view requestPath = "/") {
  RelayConfig relay;
  const std::string target = substituteURL(relayURL, relayPlaceholders(relay, token, "::1"));
  auto url = resolveTargetURL({mode, "external_url", {}}, target, true, requestPath);
  if (!url) return url.error().error.message();
  mergeTargetQuery(*url, {}, {});
  return text(*url);
}

TEST(RelayURLTemplate, ASubstitutedValueStaysInsideItsPartOfTheURL) {
  constexpr RelayMode single = RelayMode::Single, passthrough = RelayMode::Passthrough;
  const std::string badHost = "invalid relay URL: the host is not a plain name or address";
  struct Case {
    RelayMode mode;
    const char *relayURL, *token, *url;
  } cases[] = {
      // Plain tokens come out unchanged.
      {single, "http://up/api?access_token=${ACCESSTOKEN}", "aZ09-._~",
       "http://up/api?access_token=aZ09-._~"},
      {single, "http://${ACCESSTOKEN}.up/t/${ACCESSTOKEN}", "tenant-1",
       "http://tenant-1.up/t/tenant-1"},
      // A query value: no new parameter, no fragment, '+' is no space.
      {single, "http://up/api?access_token=${ACCESSTOKEN}&b=1", "abc&admin=1#x",
       "http://up/api?access_token=abc%26admin%3D1%23x&b=1"},
      {single, "http://up/api?t=${ACCESSTOKEN}", "a+b c/d=?", "http://up/api?t=a%2Bb+c%2Fd%3D%3F"},
      {single, "http://up/api?${ACCESSTOKEN}=1", "a=b&c", "http://up/api?a%3Db%26c=1"},
      // A path segment: no new segment, no climbing, no query.
      {single, "http://up/t/${ACCESSTOKEN}/x", "../../admin?y=1",
       "http://up/t/..%2F..%2Fadmin%3Fy%3D1/x"},
      {passthrough, "http://up/t/${ACCESSTOKEN}", "../admin", "http://up/t/..%2Fadmin/in"},
      {passthrough, "http://up/t/${ACCESSTOKEN}", "abc&admin=1#x",
       "http://up/t/abc%26admin%3D1%23x/in"},
      {passthrough, "http://up/t/${ACCESSTOKEN}/", "a/b%2F", "http://up/t/a%2Fb%252F/in"},
      // The authority: the value cannot move the host.
      {single, "http://user:${ACCESSTOKEN}@up/", "pw@evil.example/",
       "http://user:pw%40evil.example%2F@up/"},
      {single, "http://up:${ACCESSTOKEN}/", "80@evil.example", ""},
      {single, "http://${ACCESSTOKEN}.up/", "evil.example/x", badHost.c_str()},
      {single, "http://${ACCESSTOKEN}/", "evil.example:80", badHost.c_str()},
      {passthrough, "http://up${ACCESSTOKEN}/", "#@evil.example", badHost.c_str()},
      // The client address is encoded like any value.
      {single, "http://up/?ip=${IP}&t=${ACCESSTOKEN}", "t-1", "http://up/?ip=%3A%3A1&t=t-1"},
  };
  for (const auto& c : cases) {
    const std::string got = relayedURL(c.mode, c.relayURL, c.token, "/in");
    if (*c.url == '\0') {
      EXPECT_TRUE(got.starts_with("invalid relay URL: parse ")) << c.relayURL << " " << got;
    } else {
      EXPECT_EQ(got, c.url) << c.relayURL << " with " << c.token;
    }
  }
  // A decoded request path still goes in as before, its own '%' escaped.
  EXPECT_EQ(relayedURL(passthrough, "http://up/a%2Fb/", "t", "/c%2Fd/e"),
            "http://up/a%2Fb/c%252Fd/e");
}

TEST(ResolveTargetURL, UnusableRelayURLIsAnInternalError) {
  for (RelayMode mode : {RelayMode::Single, RelayMode::Passthrough}) {
    TargetSettings settings{mode, "external_url", {}};
    for (const char* bad : {"http://h:80x/", "http://exa mple.com/", "http://[::1/", "http://h/%zz",
                            "http://${HOST}/", "http://h/\r\n"}) {
      auto url = resolveTargetURL(settings, bad, true, "/x");
      ASSERT_FALSE(url.has_value()) << bad;
      EXPECT_EQ(url.error().status, 500) << bad;
      EXPECT_TRUE(url.error().error.message().starts_with("invalid relay URL: parse \""))
          << url.error().error.message();
      ASSERT_EQ(url.error().error.causes().size(), 1u);
    }
  }
}

TEST(TakeTargetParam, QueryThenFormThenJsonAndRemovedFromAll) {
  ParamValues query{{"external_url", {"https://q/", "https://q2/"}}, {"x", {"1"}}};
  ParamValues form{{"external_url", {"https://f/"}}};
  nlohmann::json json = {{"external_url", "https://j/"}, {"y", 2}};
  TargetParam p = takeTargetParam("external_url", query, &form, json);
  EXPECT_EQ(p.value, "https://q/");
  EXPECT_TRUE(p.present);
  EXPECT_EQ(query, (ParamValues{{"x", {"1"}}}));
  EXPECT_TRUE(form.empty());
  EXPECT_EQ(json, (nlohmann::json{{"y", 2}}));
}

TEST(TakeTargetParam, Precedence) {
  struct Case {
    const char* name;
    ParamValues query;
    std::optional<ParamValues> form;
    nlohmann::json json;
    std::string value;
    bool present;
  } cases[] = {
      // An empty query value still wins and yields an empty target.
      {"empty query value", {{"u", {""}}}, ParamValues{{"u", {"f"}}}, {{"u", "j"}}, "", true},
      {"query name without values", {{"u", {}}}, ParamValues{{"u", {"f"}}}, {}, "f", true},
      {"form", {}, ParamValues{{"u", {"f1", "f2"}}}, {{"u", "j"}}, "f1", true},
      {"json string", {}, std::nullopt, {{"u", "j"}}, "j", true},
      {"json number", {}, std::nullopt, {{"u", 42}}, "", true},
      {"json null", {}, std::nullopt, {{"u", nullptr}}, "", true},
      {"json array body", {}, std::nullopt, nlohmann::json::array({"u"}), "", false},
      {"absent", {{"v", {"x"}}}, ParamValues{}, nlohmann::json::object(), "", false},
  };
  for (auto& c : cases) {
    TargetParam p = takeTargetParam("u", c.query, c.form ? &*c.form : nullptr, c.json);
    EXPECT_EQ(p.value, c.value) << c.name;
    EXPECT_EQ(p.present, c.present) << c.name;
    EXPECT_FALSE(c.query.contains("u")) << c.name;
    if (c.form) {
      EXPECT_FALSE(c.form->contains("u")) << c.name;
    }
    if (c.json.is_object()) {
      EXPECT_FALSE(c.json.contains("u")) << c.name;
    }
  }
}

TEST(TakeTargetParam, JsonNumberTargetIsMissing) {
  ParamValues query;
  nlohmann::json json = {{"external_url", 12}};
  TargetParam p = takeTargetParam("external_url", query, nullptr, json);
  auto url = resolveTargetURL(parameterMode(), p.value, p.present, "/");
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error().status, 400);
  EXPECT_EQ(url.error().error.message(), "missing required parameter \"external_url\"");
}

TEST(MatchAllowedHost, EntriesWithAndWithoutPorts) {
  struct Case {
    const char* entry;
    const char* url;
    bool match;
  } cases[] = {
      {"api.example.com", "https://api.example.com/", true},
      {"api.example.com", "https://Api.Example.Com:1234/", true},
      {"api.example.com", "https://xapi.example.com/", false},
      {"api.example.com:8443", "https://api.example.com:8443/", true},
      {"api.example.com:8443", "https://API.EXAMPLE.COM:8443/", true},
      {"api.example.com:8443", "https://api.example.com/", false},
      {"api.example.com:8443", "https://api.example.com:443/", false},
      {"*.example.com", "https://a.example.com/", true},
      {"*.example.com", "https://a.b.example.com:99/", true},
      {"*.example.com", "https://example.com/", false},
      {"*.example.com", "https://aexample.com/", false},
      {"*.example.com:8443", "https://a.example.com:8443/", true},
      {"*.example.com:8443", "https://a.example.com/", false},
      {"::1", "http://[::1]:80/", true},
      {"::1", "http://[0:0::1]/", false},
      {"[::1]:8443", "http://[::1]:8443/", true},
      {"[::1]:8443", "http://[::1]/", false},
      {"[::1]", "http://[::1]/", false},
      {"10.1.2.3", "http://10.1.2.3:1/", true},
  };
  for (const auto& c : cases) {
    auto url = boost::urls::parse_uri(c.url);
    ASSERT_TRUE(url.has_value()) << c.url;
    std::vector<std::string> entries = {"unrelated.example", c.entry};
    auto m = matchAllowedHost(*url, entries);
    EXPECT_EQ(m.has_value(), c.match) << c.entry << " " << c.url;
    if (m) {
      EXPECT_EQ(*m, c.entry);
    }
  }
}

TEST(UpstreamLabel, AllowedEntryInParameterModeElseHostAndPort) {
  auto label = [](RelayMode mode, const char* url) {
    return upstreamLabel(TargetSettings{mode, "external_url", kAllowed},
                         *boost::urls::parse_uri(url));
  };
  EXPECT_EQ(label(RelayMode::Parameter, "https://x.example.org/a"), "*.example.org");
  EXPECT_EQ(label(RelayMode::Parameter, "https://API.example.com:443/"), "api.example.com");
  EXPECT_EQ(label(RelayMode::Single, "https://API.Example.com:8443/x"), "api.example.com:8443");
  EXPECT_EQ(label(RelayMode::Passthrough, "http://[::1]:80/"), "[::1]:80");
  EXPECT_EQ(label(RelayMode::Passthrough, "http://Up/"), "up");
}

TEST(ParseRelayMode, KnownModes) {
  EXPECT_EQ(parseRelayMode("single"), RelayMode::Single);
  EXPECT_EQ(parseRelayMode("passthrough"), RelayMode::Passthrough);
  EXPECT_EQ(parseRelayMode(""), RelayMode::Passthrough);
  EXPECT_EQ(parseRelayMode("parameter"), RelayMode::Parameter);
  EXPECT_EQ(parseRelayMode("Parameter"), std::nullopt);
  EXPECT_EQ(parseRelayMode("proxy"), std::nullopt);
}

}  // namespace
}  // namespace tessaline
