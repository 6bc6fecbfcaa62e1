/*
 * Tests the query helpers. parseQuery splits a raw query into QueryValues and sets malformed while
 * still keeping every pair it could decode. encodeQuery writes names in the order QueryValues
 * keeps them and round-trips through the parser. percentDecode serves both paths and form
 * components, with PlusSign choosing what '+' means.
 */
#include "base/query.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(Query, ParsesByTheFormRulesAndSkipsUndecodablePairs) {
  struct Case {
    std::string_view raw;
    QueryValues values;
    bool malformed;
  };
  // Each row gives the decoded values and the malformed flag. A bad escape or a ';' separator
  // drops only its own pair: "a=%zz&b=2" still yields b=2.
  const Case cases[] = {
      {"", {}, false},
      {"a=1&a=2&b=x+y", {{"a", {"1", "2"}}, {"b", {"x y"}}}, false},
      {"a&b=&=c", {{"", {"c"}}, {"a", {""}}, {"b", {""}}}, false},
      {"k=%41%2b%2F&&", {{"k", {"A+/"}}}, false},
      {"a=%zz&b=2", {{"b", {"2"}}}, true},
      {"a=%4&b=2", {{"b", {"2"}}}, true},
      {"a=1;b=2&c=3", {{"c", {"3"}}}, true},
      {"%=1", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    ParsedQuery q = parseQuery(c.raw);
    EXPECT_EQ(q.values, c.values);
    EXPECT_EQ(q.malformed, c.malformed);
  }
}

TEST(Query, EncodesNamesInOrderAndRoundTrips) {
  const QueryValues values{{"b", {"2", "1"}}, {"a b", {"x&y=z", "é"}}, {"e", {}}};
  const std::string text = encodeQuery(values);
  EXPECT_EQ(text, "a+b=x%26y%3Dz&a+b=%C3%A9&b=2&b=1");
  // A name with no values encodes to nothing, so it cannot come back from parsing and must be
  // erased from the expectation.
  QueryValues expected = values;
  expected.erase("e");
  EXPECT_EQ(parseQuery(text).values, expected);
  EXPECT_EQ(encodeQuery({}), "");
}

// One decoder serves both: a path keeps its '+', a form component reads it as
// a space; what the output held before goes.
TEST(Query, PercentDecodesPathsAndFormComponents) {
  std::string out = "earlier";
  EXPECT_TRUE(percentDecode("/a+b/%41%2f%2B", out, PlusSign::itself));
  EXPECT_EQ(out, "/a+b/A/+");
  EXPECT_TRUE(percentDecode("a+b%2B", out, PlusSign::space));
  EXPECT_EQ(out, "a b+");
  // A lone or truncated '%', a non-hex escape and "%%" are each rejected rather than copied
  // through.
  for (std::string_view bad : {"%", "/%4", "/%zz/", "%%41"}) {
    EXPECT_FALSE(percentDecode(bad, out, PlusSign::itself)) << bad;
  }
}

}  // namespace
}  // namespace tessaline
