/*
 * Tests the header steps that shape a relayed request: dropping hop-by-hop fields, pushing the
 * caller's fields under a forward and strip policy, and assembling configured fields, pushed
 * fields and a request identifier in that order. It also tests the lookup helpers. Names compare
 * without case only when they are well-formed tokens. Names the relay adds come out in canonical
 * capitals. The 50000-field tests run the same steps at scale.
 */
#include "relay/headers.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

// Builds the name-and-value list the functions under test take as caller input, one entry per
// field, in order.
std::vector<net::HeaderView> views(const net::HeaderList& fields) {
  std::vector<net::HeaderView> out;
  for (const net::Header& f : fields) out.push_back({f.name, f.value});
  return out;
}

// Both Connection fields count whatever their case, and their empty or blank elements are skipped.
// Listed and fixed hop-by-hop names go in any case, while end-to-end fields keep their order and
// duplicates.
TEST(RemoveHopByHop, RemovesTheFixedListAndTheNamesConnectionLists) {
  net::HeaderList h = {
      {"Connection", "keep-alive, X-Trace"},
      {"connection", ",, ,x-second"},
      {"Keep-Alive", "timeout=5"},
      {"X-Trace", "1"},
      {"x-second", "2"},
      {"Te", "trailers"},
      {"TRANSFER-ENCODING", "chunked"},
      {"Upgrade", "h2c"},
      {"Proxy-Authorization", "Basic x"},
      {"Proxy-Authenticate", "Basic"},
      {"Proxy-Connection", "keep-alive"},
      {"Trailer", "X-T"},
      {"Content-Type", "text/plain"},
      {"X-Keep", "a"},
      {"X-Keep", "b"},
  };
  removeHopByHop(h);
  EXPECT_EQ(h, (net::HeaderList{{"Content-Type", "text/plain"}, {"X-Keep", "a"}, {"X-Keep", "b"}}));

  net::HeaderList empty;
  removeHopByHop(empty);
  EXPECT_TRUE(empty.empty());
}

// The listed name "x trace" is not a valid token, so it removes only the field spelled exactly
// that way and "X Trace" survives. The well-formed "X-Other" still removes "x-other".
TEST(RemoveHopByHop, MalformedNamesOnlyMatchThemselves) {
  net::HeaderList h = {
      {"Connection", "x trace, X-Other"}, {"x trace", "1"}, {"X Trace", "2"}, {"x-other", "3"}};
  removeHopByHop(h);
  EXPECT_EQ(h, (net::HeaderList{{"X Trace", "2"}}));
}

// Every one of the 50000 names listed in one Connection value removes its field, leaving only the
// unlisted one.
TEST(RemoveHopByHop, ManyListedNamesStayLinear) {
  net::HeaderList h;
  std::string connection;
  for (int i = 0; i < 50000; ++i) {
    std::string name = "X-H" + std::to_string(i);
    h.push_back({name, "v"});
    connection += name + ",";
  }
  h.push_back({"Connection", connection});
  h.push_back({"X-Survivor", "v"});
  removeHopByHop(h);
  EXPECT_EQ(h, (net::HeaderList{{"X-Survivor", "v"}}));
}

struct PushCase {
  const char* name;
  net::HeaderList upstream;
  std::vector<std::string> forward;
  std::vector<std::string> strip;
  net::HeaderList expected;
};

// Caller fields shared by every policy case: mixed-case duplicates, credentials, the API key,
// hop-by-hop fields and fields the client writes itself.
const net::HeaderList kIncoming = {
    {"accept", "application/json"},
    {"X-Custom", "c1"},
    {"x-custom", "c2"},
    {"Authorization", "Bearer caller"},
    {"Cookie", "s=1"},
    {"X-API-Key", "secret"},
    {"Connection", "Upgrade, X-Conn"},
    {"X-Conn", "hop"},
    {"Upgrade", "websocket"},
    {"TE", "trailers"},
    {"Host", "relay.local"},
    {"Content-Length", "12"},
};

// With no forward list, every ordinary caller field passes except credentials, under canonical
// names. A non-empty forward list passes only the names it lists; that may include Authorization,
// but never the API key, Host, Content-Length or hop-by-hop names. Strip beats forward, and
// neither list is trimmed. A configured field with a value shadows caller fields of its name; an
// empty configured value lets them follow.
TEST(PushIncomingHeaders, FollowsThePolicy) {
  PushCase cases[] = {
      {"defaults withhold credentials and hop-by-hop headers",
       {},
       {},
       {},
       {{"Accept", "application/json"}, {"X-Custom", "c1"}, {"X-Custom", "c2"}}},
      {"forward list lifts the credential default",
       {},
       {"Authorization"},
       {},
       {{"Authorization", "Bearer caller"}}},
      {"a configured header wins over a forwarded one",
       {{"Authorization", "Bearer configured"}},
       {"authorization"},
       {},
       {{"Authorization", "Bearer configured"}}},
      {"forward names are canonicalised",
       {},
       {"x-custom"},
       {},
       {{"X-Custom", "c1"}, {"X-Custom", "c2"}}},
      {"forward names are not trimmed", {}, {" x-custom"}, {}, {}},
      {"strip beats forward", {}, {"Accept"}, {"accept"}, {}},
      {"strip names are not trimmed",
       {},
       {"Accept"},
       {" Accept"},
       {{"Accept", "application/json"}}},
      {"the API key is never forwarded", {}, {"X-Api-Key", "X-API-KEY"}, {}, {}},
      {"nor what the client writes itself", {}, {"Host", "Content-Length"}, {}, {}},
      {"hop-by-hop names cannot be forwarded",
       {},
       {"X-Conn", "Upgrade", "Te", "Connection"},
       {},
       {}},
      {"an empty upstream value gets the incoming values after it",
       {{"X-Custom", ""}},
       {"X-Custom"},
       {},
       {{"X-Custom", ""}, {"X-Custom", "c1"}, {"X-Custom", "c2"}}},
      {"a non-empty upstream value keeps the name",
       {{"x-custom", "mine"}},
       {},
       {},
       {{"x-custom", "mine"}, {"Accept", "application/json"}}},
  };
  for (const PushCase& c : cases) {
    net::HeaderList upstream = c.upstream;
    auto incoming = views(kIncoming);
    pushIncomingHeaders(upstream, incoming, HeaderForwarding{c.forward, c.strip});
    EXPECT_EQ(upstream, c.expected) << c.name;
  }
}

// 25000 names each occur twice. All 50000 fields are kept, and the two X-H0 copies come first, so
// same-named fields are grouped at the position of their first occurrence.
TEST(PushIncomingHeaders, ManyIncomingHeadersStayLinear) {
  net::HeaderList incoming;
  for (int i = 0; i < 50000; ++i) incoming.push_back({"x-h" + std::to_string(i % 25000), "v"});
  net::HeaderList upstream;
  auto in = views(incoming);
  pushIncomingHeaders(upstream, in, HeaderForwarding{});
  ASSERT_EQ(upstream.size(), 50000u);
  EXPECT_EQ(upstream[0].name, "X-H0");
  EXPECT_EQ(upstream[1].name, "X-H0");
}

// Configured fields come first in canonical case, and configured Host is dropped. Configured names
// shadow caller fields such as X-Static. Pushed caller fields follow, and the relay's identifier
// replaces the caller's X-Request-ID at the end. With pushing off, only configured fields and the
// identifier remain.
TEST(UpstreamHeaders, ConfiguredThenForwardedThenRequestID) {
  const std::map<std::string, std::string> configured = {
      {"authorization", "Bearer tok"}, {"x-static", "1"}, {"host", "other.example"}};
  const net::HeaderList incoming = {{"Accept", "*/*"},
                                    {"X-Request-ID", "caller-id"},
                                    {"Authorization", "Bearer caller"},
                                    {"X-Static", "caller"}};
  auto in = views(incoming);
  // The settings hold the address of the configured map, so the map must outlive every call made
  // with them.
  UpstreamHeaderSettings settings{&configured, true, {}};
  EXPECT_EQ(upstreamHeaders(settings, in, "rid"), (net::HeaderList{{"Authorization", "Bearer tok"},
                                                                   {"X-Static", "1"},
                                                                   {"Accept", "*/*"},
                                                                   {"X-Request-Id", "rid"}}));

  settings.pushHeaders = false;
  EXPECT_EQ(upstreamHeaders(settings, in, "rid"),
            (net::HeaderList{
                {"Authorization", "Bearer tok"}, {"X-Static", "1"}, {"X-Request-Id", "rid"}}));
}

// A configured identifier in any case is sent first in place of the relay's. A strip name matches
// the relay's identifier after trimming. Only the untrimmed name, in any case, keeps the caller's
// own from being pushed.
TEST(UpstreamHeaders, RequestIDRules) {
  const net::HeaderList incoming = {{"X-Request-Id", "caller-id"}, {"Accept", "*/*"}};
  auto in = views(incoming);
  struct Case {
    const char* name;
    std::map<std::string, std::string> configured;
    std::vector<std::string> strip;
    net::HeaderList expected;
  } cases[] = {
      {"the relay's identifier replaces the caller's",
       {},
       {},
       {{"Accept", "*/*"}, {"X-Request-Id", "rid"}}},
      {"a configured value wins",
       {{"X-Request-ID", "fixed"}},
       {},
       {{"X-Request-Id", "fixed"}, {"Accept", "*/*"}}},
      {"in any letter case",
       {{"x-request-id", "fixed"}},
       {},
       {{"X-Request-Id", "fixed"}, {"Accept", "*/*"}}},
      {"stripping sends no identifier at all", {}, {"X-Request-ID"}, {{"Accept", "*/*"}}},
      // The strip list withholds the relay's identifier whatever the spaces,
      // but removes incoming headers only by their exact name.
      {"a padded strip name withholds only the relay's identifier",
       {},
       {" x-request-id "},
       {{"X-Request-Id", "caller-id"}, {"Accept", "*/*"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> strip = c.strip;
    UpstreamHeaderSettings settings{&c.configured, true, HeaderForwarding{{}, strip}};
    EXPECT_EQ(upstreamHeaders(settings, in, "rid"), c.expected) << c.name;
  }
}

// headerValue returns the first match. setHeader drops every match and appends one field under the
// canonical name. The malformed "Bad Name" is found or deleted only by its exact spelling.
TEST(HeaderFields, LookupsIgnoreCaseForWellFormedNames) {
  net::HeaderList h = {{"X-One", "1"}, {"x-one", "2"}, {"Bad Name", "3"}};
  EXPECT_EQ(headerValue(h, "X-ONE"), "1");
  EXPECT_EQ(headerValue(h, "bad name"), std::nullopt);
  EXPECT_EQ(headerValue(h, "Bad Name"), "3");
  setHeader(h, "x-ONE", "9");
  EXPECT_EQ(h, (net::HeaderList{{"Bad Name", "3"}, {"X-One", "9"}}));
  deleteHeader(h, "BAD NAME");
  EXPECT_EQ(h.size(), 2u);
  deleteHeader(h, "Bad Name");
  EXPECT_EQ(h, (net::HeaderList{{"X-One", "9"}}));
}

// Elements are trimmed of spaces and tabs, and the whole name must match without case.
TEST(ContainsFold, TrimsElementsAndIgnoresCase) {
  const std::vector<std::string> list = {"Accept", "  x-request-id\t"};
  EXPECT_TRUE(containsFold(list, "X-Request-ID"));
  EXPECT_TRUE(containsFold(list, "ACCEPT"));
  EXPECT_FALSE(containsFold(list, "X-Request"));
  EXPECT_FALSE(containsFold({}, "Accept"));
}

}  // namespace
}  // namespace tessaline
