/*
 * Tests the text helpers table by table. quote escapes controls, invalid bytes and some code
 * points while passing other valid UTF-8 through, and trimSpace strips ASCII and Unicode spaces.
 * canonicalHeaderKey rewrites header names, and in its scratch form it returns the input view
 * itself when already canonical. isToken, hexDigitValue, formEncode and the base64 and hex
 * encoders are checked at their edges.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(Text, QuoteMatchesMessageQuoting) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"a\xc2\xa0"
       "b\xe3\x80\x80",
       R"("a\u00a0b\u3000")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(Text, TrimSpaceHandlesAsciiAndUnicodeSpace) {
  EXPECT_EQ(trimSpace("  \t x y \n"), "x y");
  EXPECT_EQ(trimSpace("\xc2\xa0z\xe3\x80\x80"), "z");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace("\xe2\x82\xac"), "\xe2\x82\xac");  // euro sign is not space
}

TEST(Text, CanonicalHeaderKey) {
  EXPECT_EQ(canonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(canonicalHeaderKey("X-API-KEY"), "X-Api-Key");
  EXPECT_EQ(canonicalHeaderKey("x--y"), "X--Y");
  // A name that is not a token, because it holds a space or a colon, is returned unchanged rather
  // than rewritten.
  EXPECT_EQ(canonicalHeaderKey("bad header"), "bad header");
  EXPECT_EQ(canonicalHeaderKey("bad:header"), "bad:header");

  // The viewing form rewrites from the first letter in the wrong case on and
  // leaves names already in form where they are.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Content-type", "Content-Type"},
      {"ETag", "Etag"},
      {"Www-authenticate", "Www-Authenticate"},
      {"x", "X"},
      {"-a-B", "-A-B"},
      {"", ""},
      {"bad Header", "bad Header"}};
  for (const auto& [name, canonical] : cases) {
    std::string scratch = "left over";
    EXPECT_EQ(canonicalHeaderKey(name, scratch), canonical) << name;
  }
  // Comparing data pointers shows an already canonical name comes back as the caller's own view,
  // with nothing copied into scratch.
  std::string scratch;
  const std::string_view formed = "Content-Length";
  EXPECT_EQ(canonicalHeaderKey(formed, scratch).data(), formed.data());
}

TEST(Text, TokensAndHexDigits) {
  for (const char* token : {"GET", "X-Api-Key", "!#$%&'*+-.^_`|~09azAZ"}) {
    EXPECT_TRUE(isToken(token)) << token;
  }
  const std::string_view bad[] = {"",    "a b",         "a:b",  "a\"b",
                                  "(x)", "caf\xc3\xa9", "\x7f", std::string_view("a\0b", 3)};
  for (std::string_view b : bad) {
    EXPECT_FALSE(isToken(b)) << quote(b);
  }
  // The bytes around each digit range are where an off-by-one shows.
  const std::pair<char, int> digits[] = {{'0', 0},  {'9', 9},  {'a', 10},  {'f', 15},   {'A', 10},
                                         {'F', 15}, {'/', -1}, {':', -1},  {'@', -1},   {'G', -1},
                                         {'`', -1}, {'g', -1}, {'\0', -1}, {'\xff', -1}};
  // Printing the char as an int keeps bytes such as '\0' and '\xff' readable in a failure message.
  for (const auto& [c, value] : digits) EXPECT_EQ(hexDigitValue(c), value) << int(c);
}

TEST(Text, FormEncode) {
  EXPECT_EQ(formEncode("a b&c=d/~._-"), "a+b%26c%3Dd%2F~._-");
  EXPECT_EQ(formEncode("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(formEncode("urn:ietf:params"), "urn%3Aietf%3Aparams");
}

TEST(Text, Base64Forms) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foo"), "Zm9v");
  EXPECT_EQ(base64Encode("\xfb\xff"), "+/8=");
  // The URL-safe form swaps '+' and '/' for '-' and '_' and drops the '=' padding, as the two
  // outputs for the same input show.
  EXPECT_EQ(base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(hexEncode(std::string("\x00\xab", 2)), "00ab");
}

}  // namespace
}  // namespace tessaline
