#include "redact/string_replacer.hpp"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

namespace tessaline {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The rule spelled out directly: at each position the longest value that
// starts there is replaced, and the scan goes on after it.
std::string naiveReplace(const Pairs& pairs, std::string_view text) {
  std::vector<std::pair<std::string, std::string>> byLength(pairs.begin(), pairs.end());
  std::stable_sort(byLength.begin(), byLength.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    bool matched = false;
    for (const auto& [from, to] : byLength) {
      if (text.substr(pos, from.size()) == from) {
        out += to;
        pos += from.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += text[pos++];
  }
  return out;
}

TEST(StringReplacer, LeftmostThenLongestWithoutRescanning) {
  StringReplacer r(Pairs{{"abcdef", "<1>"}, {"cdefgh", "<2>"}, {"abcdefgh", "<3>"}, {"ab", "<4>"}});
  EXPECT_EQ(r.replace("xxabcdefghxx"), "xx<3>xx");
  EXPECT_EQ(r.replace("abcdefg"), "<1>g");
  EXPECT_EQ(r.replace("abcdxcdefgh"), "<4>cdx<2>");
  // Replacement text is not scanned again.
  StringReplacer loop(Pairs{{"aaaa", "aaaa-aaaa"}});
  EXPECT_EQ(loop.replace("aaaaaaaa"), "aaaa-aaaaaaaa-aaaa");
}

TEST(StringReplacer, ReportsWhetherAnythingChanged) {
  StringReplacer r(Pairs{{"secret", "[X]"}});
  std::string out = "keep:";
  EXPECT_FALSE(r.replaceInto("nothing here", out));
  EXPECT_EQ(out, "keep:");
  EXPECT_TRUE(r.replaceInto("a secret b", out));
  EXPECT_EQ(out, "keep:a [X] b");
  EXPECT_EQ(StringReplacer(Pairs{}).replace("text"), "text");
}

TEST(StringReplacer, AgreesWithTheDirectRuleOnRandomInput) {
  std::mt19937 rng(7);
  auto randomText = [&](std::size_t maxLen) {
    std::uniform_int_distribution<std::size_t> len(1, maxLen);
    std::uniform_int_distribution<int> ch(0, 2);
    std::string s(len(rng), 'a');
    for (char& c : s) c = static_cast<char>('a' + ch(rng));
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    Pairs pairs;
    std::uniform_int_distribution<int> count(1, 12);
    for (int i = count(rng); i > 0; --i) {
      std::string value = randomText(6);
      if (std::none_of(pairs.begin(), pairs.end(),
                       [&](const auto& p) { return p.first == value; })) {
        pairs.emplace_back(value, "<" + std::to_string(pairs.size()) + ">");
      }
    }
    StringReplacer r(pairs);
    for (int t = 0; t < 20; ++t) {
      std::string text = randomText(40);
      ASSERT_EQ(r.replace(text), naiveReplace(pairs, text)) << text;
    }
  }
}

}  // namespace
}  // namespace tessaline
