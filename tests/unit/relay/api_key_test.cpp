/*
 * Tests apiKeyMatches against a table of received and configured keys, expecting a match only for
 * equal strings, including two empty ones.
 */
#include "relay/api_key.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(ApiKeyMatches, OnlyEqualKeysMatch) {
  // At 100000 bytes, equal keys still match and one extra trailing byte is enough to refuse; an
  // embedded NUL is compared like any other byte.
  const std::string longKey(100000, 'k');
  struct Case {
    std::string received, configured;
    bool match;
  } cases[] = {
      {"", "secret", false},
      {"secret", "secret", true},
      {"Secret", "secret", false},
      {"secre", "secret", false},
      {"secrets", "secret", false},
      {" secret", "secret", false},
      {std::string("se\0cret", 7), std::string("se\0creT", 7), false},
      {std::string("se\0cret", 7), "se", false},
      {longKey, longKey, true},
      {longKey, longKey + "x", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apiKeyMatches(c.received, c.configured), c.match)
        << c.received.size() << " " << c.configured.size();
  }
}

}  // namespace
}  // namespace tessaline
