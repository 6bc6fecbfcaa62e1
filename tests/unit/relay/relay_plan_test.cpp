/*
 * Tests the relay plan compiled once from the configuration, and the prepared templates it holds.
 * Each prepared result is checked against a per-request reference from the raw text. Rendering is
 * checked against substitute and substituteURL, the parsed relay URL against parseRelayURL, and
 * planned headers against upstreamHeaders over a map filled in by hand. The plan also settles the
 * method policy, relay mode, body limit and timeout, with defaults when unset.
 */
#include "relay/relay_plan.hpp"

#include <gtest/gtest.h>

#include "config/config_defaults.hpp"
#include "relay/headers.hpp"
#include "relay/relay_stages.hpp"
#include "relay/relay_template.hpp"
#include "token/templates.hpp"

namespace tessaline {
namespace {

// Filling in a prepared template gives what the one-pass scan gives, for the
// odd texts as for the plain ones, and never scans a value again.
TEST(RelayTemplate, FillsInAsTheScanDoes) {
  // The odd values hold URL delimiters and a "${IP}" inside a value, leave the fixed token empty
  // and use an IPv6 address.
  const RelayPlaceholders plain{"tok", "fix", "10.0.0.1"};
  const RelayPlaceholders odd{"a&b=1#c/d ${IP}", "", "::1"};
  // The texts cover empty, unclosed, doubled and nested markers, unknown and lower-case names and
  // a space inside the braces.
  const char* texts[] = {
      "",
      "no placeholders",
      "${ACCESSTOKEN}",
      "Bearer ${ACCESSTOKEN} from ${IP} (${FIXEDTOKEN})",
      "${IP}${IP}${IP}",
      "${}",
      "${}${IP}",
      "${",
      "${IP",
      "$${IP}}",
      "${UNKNOWN} ${IP}",
      "${${IP}}",
      "}${IP}{",
      "${accesstoken}",
      "${ ACCESSTOKEN}",
      "https://h.example/p/${ACCESSTOKEN}?ip=${IP}#${FIXEDTOKEN}",
  };
  for (const char* text : texts) {
    const RelayTemplate t{std::string(text)};
    EXPECT_EQ(t.text(), text);
    for (const RelayPlaceholders& vars : {plain, odd}) {
      EXPECT_EQ(t.render(vars), substitute(text, vars)) << text;
      EXPECT_EQ(t.renderURL(vars), substituteURL(text, vars)) << text;
    }
  }
  // Markers that are unknown, empty or unclosed fill in nothing, so the template is constant; a
  // single real ${IP} makes it not.
  EXPECT_TRUE(RelayTemplate("${UNKNOWN} ${} ${IP").constant());
  EXPECT_FALSE(RelayTemplate("x${IP}").constant());
}

// 20000 repeats of a known, an unknown and an unclosed marker must still match substitute.
TEST(RelayTemplate, HugeTextsWithManyPlaceholders) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "${IP}-${UNKNOWN}-${";
  const RelayPlaceholders vars{"t", "", "1.2.3.4"};
  EXPECT_EQ(RelayTemplate(text).render(vars), substitute(text, vars));
}

Config configWith(RelayConfig relay) {
  Config c;
  c.Relay = std::move(relay);
  return c;
}

// Method text is trimmed and upper-cased, and empty means GET. "inherit" in any case takes the
// caller's method. TRACE is marked refused. "GET,POST" is kept as written but marked unsendable.
// An empty mode means passthrough.
TEST(CompileRelayPlan, MethodModeAndDefaults) {
  struct Case {
    std::string method;
    bool inherit;
    std::string fixed;
    bool refused, sendable;
  } cases[] = {
      {"", false, "GET", false, true},
      {" post ", false, "POST", false, true},
      {"Inherit", true, "GET", false, true},
      {"trace", false, "TRACE", true, true},
      {"GET,POST", false, "GET,POST", false, false},
  };
  for (const auto& c : cases) {
    RelayConfig relay;
    relay.Method = c.method;
    const PlannedMethod m = compileRelayPlan(configWith(relay))->method;
    EXPECT_EQ(m.inherit, c.inherit) << c.method;
    // The configured method means nothing when the caller's is inherited, so it is not compared.
    if (!c.inherit) {
      EXPECT_EQ(m.fixed, c.fixed) << c.method;
    }
    EXPECT_EQ(m.refused, c.refused) << c.method;
    EXPECT_EQ(m.sendable, c.sendable) << c.method;
  }

  const std::pair<std::string, RelayMode> modes[] = {{"single", RelayMode::Single},
                                                     {"passthrough", RelayMode::Passthrough},
                                                     {"", RelayMode::Passthrough},
                                                     {"parameter", RelayMode::Parameter}};
  for (const auto& [text, mode] : modes) {
    RelayConfig relay;
    relay.Mode = text;
    EXPECT_EQ(compileRelayPlan(configWith(relay))->mode, mode) << text;
  }

  // Unset values take the defaults, and a set timeout counts in seconds.
  auto unset = compileRelayPlan(Config{});
  EXPECT_EQ(unset->bodyLimit, kDefaultMaxRequestBodyBytes);
  EXPECT_EQ(unset->timeout, std::chrono::seconds(kDefaultRelayTimeout));
  Config set;
  set.MaxRequestBodyBytes = 64;
  set.Relay.Timeout = 3;
  EXPECT_EQ(compileRelayPlan(set)->bodyLimit, 64);
  EXPECT_EQ(compileRelayPlan(set)->timeout, std::chrono::seconds(3));
}

// The relay URL is parsed at load unless a placeholder fills part of it; a
// URL that cannot be used is refused per request with the same 500 as
// before, at load nothing fails.
TEST(CompileRelayPlan, RelayURLParsedOnceOrKeptAsTheRefusal) {
  // parsed tells whether the plan holds a parse result, success or refusal. There is none in
  // parameter mode or when a known placeholder sits in the URL. An unknown one such as ${UNKNOWN}
  // leaves the URL parsable.
  struct Case {
    std::string mode, url;
    bool parsed;
    int status;  // 0: usable
  } cases[] = {
      {"single", "https://api.example.com/v1?a=1", true, 0},
      {"passthrough", "https://api.example.com/${UNKNOWN}", true, 0},
      {"single", "https://api.example.com/%zz", true, 500},
      {"single", "https://api%2eexample.com/", true, 500},
      {"single", "https://api.example.com/?t=${ACCESSTOKEN}", false, 0},
      {"single", "http://${IP}:port-${IP}/", false, 0},
      {"parameter", "https://api.example.com/", false, 0},
  };
  for (const auto& c : cases) {
    RelayConfig relay;
    relay.Mode = c.mode;
    relay.URL = c.url;
    auto plan = compileRelayPlan(configWith(relay));
    ASSERT_EQ(plan->parsedURL.has_value(), c.parsed) << c.url;
    if (!c.parsed) continue;
    // The per-request parse of the same text is the reference. Success must give the same URL
    // text, and failure the same status and message.
    auto perRequest = parseRelayURL(c.url);
    ASSERT_EQ(plan->parsedURL->has_value(), perRequest.has_value()) << c.url;
    if (c.status == 0) {
      EXPECT_EQ((*plan->parsedURL)->buffer(), perRequest->buffer());
    } else {
      EXPECT_EQ(plan->parsedURL->error().status, c.status);
      EXPECT_EQ(plan->parsedURL->error().error.message(), perRequest.error().error.message());
      EXPECT_TRUE(plan->parsedURL->error().error.message().starts_with("invalid relay URL: "));
    }
  }
}

// The planned headers are what upstreamHeaders() sends for relay.headers
// filled in and, when the body sets one, Content-Type put in the map.
TEST(CompileRelayPlan, HeadersMatchUpstreamHeaders) {
  const RelayPlaceholders vars{"tok", "", "10.0.0.9"};
  // The Connection field names X-Caller, making it hop-by-hop. The caller's identifier and
  // Content-Type test replacement.
  const std::vector<net::HeaderView> incoming = {{"X-Caller", "c"},
                                                 {"Authorization", "Basic x"},
                                                 {"X-Request-ID", "from-caller"},
                                                 {"content-type", "text/caller"},
                                                 {"Connection", "X-Caller"}};
  struct Case {
    StringMap headers;
    std::vector<std::string> forward, strip;
  } cases[] = {
      {{}, {}, {}},
      {{{"Authorization", "Bearer ${ACCESSTOKEN}"}, {"X-Ip", "${IP}"}}, {}, {}},
      // Later names of the same canonical form replace earlier ones.
      {{{"X-A", "1"}, {"x-a", "2"}, {"X-a", "3"}}, {}, {}},
      // An exact "Content-Type" key gives way to the body's; another spelling wins.
      {{{"Content-Type", "text/configured"}}, {}, {}},
      {{{"content-type", "text/configured"}}, {}, {}},
      {{{"Host", "h"}, {"Content-Length", "9"}, {"Expect", "100-continue"}, {"X-B", ""}}, {}, {}},
      {{{"x-request-id", "configured"}}, {}, {}},
      {{}, {}, {"x-request-id "}},
      {{{"X-Caller", "configured"}}, {"X-Caller", "Authorization"}, {}},
      {{}, {"x-caller", "X-Request-ID"}, {"X-Caller"}},
  };
  for (const auto& c : cases) {
    // Each case runs four times: pushing off and on, each with and without a body content type.
    for (bool push : {false, true}) {
      for (std::string_view bodyType : {"", "application/json"}) {
        RelayConfig relay;
        relay.Headers = c.headers;
        relay.ForwardHeaders = c.forward;
        relay.StripHeaders = c.strip;
        relay.PushHeaders = push;
        auto plan = compileRelayPlan(configWith(relay));

        // The reference fills each configured value with substitute. It then stores the body type
        // under exactly "Content-Type", overwriting only an entry with that spelling.
        StringMap filled;
        for (const auto& [name, value] : c.headers) filled[name] = substitute(value, vars);
        if (!bodyType.empty()) filled["Content-Type"] = std::string(bodyType);
        const UpstreamHeaderSettings reference{&filled, push, {c.forward, c.strip}};
        EXPECT_EQ(buildHeaders(plan->headers, vars, bodyType, incoming, "rid"),
                  upstreamHeaders(reference, incoming, "rid"))
            << c.headers.size() << " push " << push << " body type " << bodyType;
        // The log form must be the filled map itself, Content-Type included.
        EXPECT_EQ(configuredHeadersForLog(plan->headers, vars, bodyType), filled);
      }
    }
  }
}

}  // namespace
}  // namespace tessaline
