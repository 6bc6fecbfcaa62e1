#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaline {

// Removes leading and trailing white space (ASCII and Unicode spaces).
std::string_view trimSpace(std::string_view s);
std::string toLowerAscii(std::string_view s);
std::string toUpperAscii(std::string_view s);
// Inline: called in loops over short name lists, where most names already
// differ in length.
inline bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
bool containsAny(std::string_view s, std::string_view chars);
// True when `s` holds an ASCII control byte (below 0x20, or 0x7F).
bool hasControlChar(std::string_view s);

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and
// its length; an invalid or truncated sequence gives U+FFFD with length 1.
struct DecodedRune {
  char32_t rune;
  std::size_t size;
  bool valid;
};
DecodedRune decodeRune(std::string_view s);
void appendRune(std::string& out, char32_t r);

// True for printable code points (letters, marks, numbers, punctuation,
// symbols and the ASCII space); false for controls, format characters,
// line and paragraph separators and private-use code points.
bool isPrintRune(char32_t r);
bool isSpaceRune(char32_t r);

// The double-quoted form with backslash escapes used in messages (%q).
std::string quote(std::string_view s);
void appendQuoted(std::string& out, std::string_view s);

// Header names: first letter and every letter after '-' upper case, others
// lower case. Names holding a space or a byte outside the token set are
// returned unchanged.
std::string canonicalHeaderKey(std::string_view name);
// The same form without a copy where `name` is in it already, as most names
// are: the result views `name`, or `scratch` holding the rewritten name.
std::string_view canonicalHeaderKey(std::string_view name, std::string& scratch);

// HTTP token characters (RFC 9110 tchar), as method and header names use
// them; isToken is true for a non-empty run of them.
bool isTokenChar(unsigned char c);
bool isToken(std::string_view s);

// application/x-www-form-urlencoded component encoding: letters, digits and
// - _ . ~ kept, space as '+', every other byte as %XX in upper-case hex.
std::string formEncode(std::string_view s);
void appendFormEncoded(std::string& out, std::string_view s);

std::string base64Encode(std::string_view data);
// Base64url without padding, as used in compact JWS.
std::string base64UrlEncode(std::string_view data);
std::string hexEncode(std::string_view data);
// Percent-encodes (upper-case hex) every byte but the unreserved characters of
// RFC 3986 (letters, digits, "-_.~") and those in `alsoKept`.
std::string percentEncode(std::string_view s, std::string_view alsoKept = {});

// The value of one hexadecimal digit of either case, or -1 for any other
// byte.
int hexDigitValue(char c);

}  // namespace tessaline
