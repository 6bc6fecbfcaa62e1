#include "secrets/placeholder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaline {
namespace {

struct Case {
  std::string text;
  std::vector<std::pair<std::string, std::string>> found;  // (alias, reference)
};

TEST(Placeholder, FindsEveryPlaceholderLeftToRight) {
  const std::vector<Case> cases = {
      {"plain text", {}},
      {"${env:HOME}", {{"env", "HOME"}}},
      {"a ${env:A}-${env:B} z", {{"env", "A"}, {"env", "B"}}},
      {"${USER}", {}},   // a template placeholder has no colon
      {"${a:{b}}", {}},  // braces inside are not allowed
      {"${store:db:user:x}", {{"store", "db:user:x"}}},
      {"${ spaced :  name }", {{" spaced ", "  name "}}},
      {"${:x}", {}},                    // empty alias
      {"${a:}", {}},                    // empty reference
      {"${${env:X}}", {{"env", "X"}}},  // the inner one starts later
      {"$${env:X}", {{"env", "X"}}},
      {"${env:X", {}},  // unterminated
      {"${a:b}${c:d}", {{"a", "b"}, {"c", "d"}}},
      {"${a:b\xff}", {{"a", "b\xff"}}},  // bytes outside UTF-8 are ordinary characters
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const Placeholder& p : findPlaceholders(c.text)) {
      got.emplace_back(p.alias, p.reference);
      EXPECT_EQ(c.text.substr(p.begin, 2), "${") << c.text;
      EXPECT_EQ(c.text[p.end - 1], '}') << c.text;
    }
    EXPECT_EQ(got, c.found) << c.text;
  }
}

TEST(Placeholder, LongUnterminatedInputStaysLinear) {
  // Thousands of "${a:" without a closing brace: each start gives up at the
  // next brace, so the scan stays quick.
  std::string text;
  for (int i = 0; i < 200'000; ++i) text += "${a:";
  EXPECT_TRUE(findPlaceholders(text).empty());
}

TEST(Placeholder, ReferenceSplitsAtItsFirstColon) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"db", "db", ""}, {"db:", "db", ""}, {":user", "", "user"}, {"db:a:b", "db", "a:b"}};
  for (const auto& [reference, name, key] : cases) {
    SecretReference r = splitReference(reference);
    EXPECT_EQ(r.name, name) << reference;
    EXPECT_EQ(r.key, key) << reference;
  }
}

}  // namespace
}  // namespace tessaline
