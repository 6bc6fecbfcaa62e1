/*
 * Tests the per-request stages run against a compiled relay plan. The stages admit the API key and
 * method, choose the outgoing method, body format, body source and Content-Type, build the target
 * URL per mode, and fill in parameters and placeholders. Each stage takes the plan or part of it
 * plus request data, so a case only compiles a plan from a changed Config and calls one stage.
 * Some stages take a caller-owned scratch value and may return either it or a value prepared in
 * the plan.
 */
#include "relay/relay_stages.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/query.hpp"

namespace tessaline {
namespace {

// The returned pointer keeps the plan alive while the case tables hold references into it.
std::shared_ptr<const RelayPlan> planFor(const std::function<void(Config&)>& set) {
  Config c;
  set(c);
  return compileRelayPlan(c);
}

// With no key configured, anything or nothing is accepted. With one configured, only the exact
// string passes: absence, empty, another case, a trailing space and a prefix all fail. A caller's
// CONNECT is refused even by the default plan. The refusal names the caller's method as sent when
// that is refused, else the configured one.
TEST(RelayStages, AdmitDecisions) {
  auto open = planFor([](Config&) {});
  auto keyed = planFor([](Config& c) { c.APIKey = "k3y"; });
  struct Case {
    const RelayPlan& plan;
    std::optional<std::string_view> presented;
    bool accepted;
  } keys[] = {
      {*open, std::nullopt, true},   {*open, "anything", true}, {*keyed, "k3y", true},
      {*keyed, std::nullopt, false}, {*keyed, "", false},       {*keyed, "K3Y", false},
      {*keyed, "k3y ", false},       {*keyed, "k3", false},
  };
  for (const auto& c : keys) {
    EXPECT_EQ(apiKeyAccepted(c.plan, c.presented), c.accepted) << c.presented.value_or("<none>");
  }

  auto trace = planFor([](Config& c) { c.Relay.Method = "trace"; });
  struct MethodCase {
    const RelayPlan& plan;
    std::string_view incoming;
    std::optional<std::string_view> refused;
  } methods[] = {
      {*open, "GET", std::nullopt},
      {*open, "connect", "connect"},  // the caller's method, as it was sent
      {*trace, "GET", "TRACE"},
      {*trace, "Trace", "Trace"},  // the caller's comes first
  };
  for (const auto& c : methods) {
    EXPECT_EQ(refusedMethod(c.plan, c.incoming), c.refused) << c.incoming;
  }
}

TEST(RelayStages, OutgoingMethodAndFormat) {
  auto inherit = planFor([](Config& c) { c.Relay.Method = "INHERIT"; });
  auto put = planFor([](Config& c) { c.Relay.Method = "put"; });
  auto unsendable = planFor([](Config& c) { c.Relay.Method = "GET,POST"; });
  // An inherited caller method comes out upper-cased ("patch" gives "PATCH"); otherwise the
  // configured method is used.
  std::string scratch;
  EXPECT_EQ(outgoingMethod(inherit->method, "patch", scratch), "PATCH");
  EXPECT_EQ(outgoingMethod(put->method, "GET", scratch), "PUT");
  EXPECT_TRUE(methodSendable(inherit->method, "PATCH"));
  // An inherited method must be a single token to be sendable. A configured one marked unsendable
  // at compile time stays so.
  EXPECT_FALSE(methodSendable(inherit->method, "GE T"));
  EXPECT_FALSE(methodSendable(unsendable->method, "GET,POST"));

  // Form needs POST and a form type; DELETE with one gives other. Json comes for POST, PUT or
  // PATCH whenever "application/json" appears anywhere in the type. GET and vnd.api+json give
  // other.
  struct Case {
    std::string_view method, contentType;
    BodyFormat format;
  } cases[] = {
      {"POST", "application/x-www-form-urlencoded; charset=utf-8", BodyFormat::form},
      {"PUT", "application/json", BodyFormat::json},
      {"PATCH", "application/vnd.api+json", BodyFormat::other},
      {"PATCH", "text/plain; x=application/json", BodyFormat::json},  // a substring, as always
      {"GET", "application/json", BodyFormat::other},
      {"DELETE", "application/x-www-form-urlencoded", BodyFormat::other},
      {"POST", "", BodyFormat::other},
  };
  for (const auto& c : cases) EXPECT_EQ(bodyFormat(c.method, c.contentType), c.format) << c.method;
}

// GET and HEAD send no body, and neither does a request with no data and no caller body. The data
// flag gives data for POST. A caller body of known length up to kReadAheadBody, zero included, is
// read ahead. kReadAheadBody + 1, UINT64_MAX or an unknown length is streamed.
TEST(RelayStages, BodySourceAndContentType) {
  struct Case {
    std::string_view method;
    bool data, callerBody;
    std::optional<std::uint64_t> length;
    BodySource source;
  } cases[] = {
      {"GET", true, true, 10, BodySource::none},
      {"HEAD", false, true, 10, BodySource::none},
      {"POST", true, true, 10, BodySource::data},
      {"POST", false, false, std::nullopt, BodySource::none},
      {"POST", false, true, 0, BodySource::readAhead},
      {"PUT", false, true, kReadAheadBody, BodySource::readAhead},
      {"PUT", false, true, kReadAheadBody + 1, BodySource::stream},
      {"DELETE", false, true, std::nullopt, BodySource::stream},  // chunked
      {"POST", false, true, UINT64_MAX, BodySource::stream},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bodySource(c.method, c.data, c.callerBody, c.length), c.source)
        << c.method << " " << c.length.value_or(0);
  }

  auto plain = planFor([](Config&) {});
  auto exact = planFor([](Config& c) { c.Relay.Headers = {{"Content-Type", "text/own"}}; });
  auto other = planFor([](Config& c) { c.Relay.Headers = {{"content-type", "text/own"}}; });
  const std::string_view form = "application/x-www-form-urlencoded";
  // Form and json bodies get their own types even over a configured exact Content-Type. A streamed
  // caller body keeps the caller's type unless the plan has the exact key. Data, no body and an
  // empty read-ahead type give nothing.
  struct TypeCase {
    const RelayPlan& plan;
    BodyFormat format;
    BodySource source;
    std::string_view caller, sent;
  } types[] = {
      {*exact, BodyFormat::form, BodySource::none, "x", form},
      {*exact, BodyFormat::json, BodySource::none, "x", "application/json"},
      {*plain, BodyFormat::other, BodySource::stream, "text/caller", "text/caller"},
      {*plain, BodyFormat::other, BodySource::readAhead, "", ""},
      {*plain, BodyFormat::other, BodySource::data, "text/caller", ""},
      {*plain, BodyFormat::other, BodySource::none, "text/caller", ""},
      {*exact, BodyFormat::other, BodySource::stream, "text/caller", ""},
      {*other, BodyFormat::other, BodySource::stream, "text/caller", "text/caller"},
  };
  for (const auto& c : types) {
    EXPECT_EQ(bodyContentType(c.plan.headers, c.format, c.source, c.caller), c.sent) << c.caller;
  }
}

// Request parts buildTarget may edit: parameter mode takes the URL parameter out of the query,
// form and JSON body. The path holds a dot segment and a space.
struct TargetFixture {
  QueryValues query;
  QueryValues form;
  nlohmann::json json = nlohmann::json::object();
  std::string path = "/in/../a b";
};

// Passthrough appends the caller's path to the base after resolving ".." and encoding the space as
// %20, adding "/" when the base has none. Single ignores the path. Placeholder values are
// URL-escaped, so "t&k/n" becomes "t%26k%2Fn". A refusal reads as "invalid relay URL: " followed
// by its first cause.
TEST(RelayStages, TargetPerMode) {
  const RelayPlaceholders vars{"t&k/n", "", "10.0.0.1"};
  struct Case {
    std::string mode, url;
    std::string want;  // the URL, or the refusal's status and message
  } cases[] = {
      {"single", "https://up.example/base?x=1", "https://up.example/base?x=1"},
      {"passthrough", "https://up.example/base/", "https://up.example/base/a%20b"},
      {"passthrough", "https://up.example", "https://up.example/a%20b"},
      {"single", "https://up.example/?t=${ACCESSTOKEN}", "https://up.example/?t=t%26k%2Fn"},
      {"passthrough", "https://up.example/${ACCESSTOKEN}", "https://up.example/t%26k%2Fn/a%20b"},
      {"single", "https://up.example/%zz", "500 invalid relay URL"},
      {"single", "http://${IP}:port-${IP}/", "500 invalid relay URL"},
  };
  for (const auto& c : cases) {
    auto plan = planFor([&](Config& cfg) {
      cfg.Relay.Mode = c.mode;
      cfg.Relay.URL = c.url;
    });
    // Twice: the plan's parsed URL is a starting point, never changed.
    for (int i = 0; i < 2; ++i) {
      TargetFixture f;
      // The null second part means the request has no form body.
      auto url = buildTarget(*plan, vars, {f.query, nullptr, f.json, f.path});
      if (url) {
        EXPECT_EQ(url->buffer(), c.want) << c.url;
      } else {
        EXPECT_EQ(std::to_string(url.error().status) + " " + url.error().error.message(),
                  c.want + ": " + url.error().error.causes().front().message())
            << c.url;
      }
    }
  }
}

// The query's "to" is used with its fragment dropped and is taken out of the query. The same name
// also goes from the form and from the JSON, where the number 5 is never used. A JSON string
// naming an unlisted host is refused with 403.
TEST(RelayStages, ParameterTargetIsTakenOutOfWhereItWasFound) {
  auto plan = planFor([](Config& c) {
    c.Relay.Mode = "parameter";
    c.Relay.URLParam = "to";
    c.Relay.AllowedHosts = {"api.example.com"};
  });
  const RelayPlaceholders vars{};
  TargetFixture f;
  f.query = {{"to", {"https://api.example.com/x#frag"}}, {"keep", {"1"}}};
  f.form = {{"to", {"https://ignored.example/"}}};
  f.json["to"] = 5;
  auto url = buildTarget(*plan, vars, {f.query, &f.form, f.json, f.path});
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->buffer(), "https://api.example.com/x");
  EXPECT_EQ(f.query, (QueryValues{{"keep", {"1"}}}));
  EXPECT_TRUE(f.form.empty());
  EXPECT_FALSE(f.json.contains("to"));

  TargetFixture denied;
  denied.json["to"] = "https://evil.example/";
  auto refused = buildTarget(*plan, vars, {denied.query, nullptr, denied.json, denied.path});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 403);
  EXPECT_EQ(refused.error().error.message(), "host \"evil.example\" is not in relay.allowed_hosts");
}

// Without a known placeholder, the plan's constant set is returned by reference, "${NOPE}" stays
// literal and scratch is untouched. With ${IP}, each call fills in a new set.
TEST(RelayStages, ParametersAreFilledInOnlyWhenTheyHoldPlaceholders) {
  const RelayPlaceholders vars{"tok", "", "10.0.0.1"};
  auto fixed = planFor([](Config& c) { c.Relay.Parameters = {{"a", "1"}, {"b", "${NOPE}"}}; });
  RelayParameters scratch;
  const RelayParameters& same = filledParameters(*fixed, vars, scratch);
  EXPECT_EQ(&same, &*fixed->parameters.constant);
  EXPECT_EQ(same, (RelayParameters{{"a", "1"}, {"b", "${NOPE}"}}));
  EXPECT_TRUE(scratch.empty());

  auto filled = planFor([](Config& c) { c.Relay.Parameters = {{"a", "1"}, {"t", "${IP}"}}; });
  EXPECT_EQ(filledParameters(*filled, vars, scratch),
            (RelayParameters{{"a", "1"}, {"t", "10.0.0.1"}}));

  auto fixedToken = planFor([](Config& c) { c.Relay.FixedToken = "fixed"; });
  // A configured fixed token fills both token slots and overrides the stored one; without it, the
  // token passed in is used.
  const RelayPlaceholders v = placeholders(*fixedToken, "from-store", "ip");
  EXPECT_EQ(v.accessToken, "fixed");
  EXPECT_EQ(v.fixedToken, "fixed");
  EXPECT_EQ(placeholders(*fixed, "from-store", "ip").accessToken, "from-store");
}

}  // namespace
}  // namespace tessaline
