/*
 * Text helpers working on the bytes they are given, with no state kept between calls. They cover
 * UTF-8 decoding and encoding with code-point classes, which trimSpace and the backslash quoting
 * of appendQuoted build on. Header-token checks and header-name canonicalization share one
 * 256-entry table. Form, percent, base64 and hex encoders complete the set.
 */
#include "base/text.hpp"

#include <array>

namespace tessaline {

// Matches the ASCII white space, the Unicode space separators, and U+0085, U+2028 and U+2029. The
// default case covers U+2000 through U+200A.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

DecodedRune decodeRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0, false};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t r;
  char32_t min;
  // The lead byte fixes the length and the smallest code point that length may carry; continuation
  // and stray bytes fall to the last branch. Example: C3 A9 starts with r = 0x03, then (0x03 << 6)
  // | 0x29 = 0xE9.
  if ((b0 & 0xE0) == 0xC0) {
    need = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  if (s.size() < need) return {0xFFFD, 1, false};
  for (std::size_t i = 1; i < need; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
    r = (r << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below the minimum 0x80), values past U+10FFFF and
  // UTF-16 surrogates.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1, false};
  return {r, need, true};
}

// Writes 1 to 4 bytes chosen by range. Example: 0xE9 is below 0x800, so it becomes 0xC0 | 3 and
// 0x80 | 0x29, the bytes C3 A9.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool isPrintRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r == 0xAD) return false;                   // soft hyphen (format)
  if (r != ' ' && isSpaceRune(r)) return false;  // only the ASCII space prints as itself
  if (r >= 0x200B && r <= 0x200F) return false;  // zero-width and marks
  if (r >= 0x2028 && r <= 0x202E) return false;  // separators, embeddings
  if (r >= 0x2060 && r <= 0x206F) return false;  // invisible operators
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;                // private use planes
  // Matches the last two code points of every plane: U+FFFE and U+FFFF, U+1FFFE and U+1FFFF, and
  // so on.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // noncharacters
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  return true;
}

// Trims one code point at a time from each end. Any invalid sequence ends the trim on that side,
// so stray bytes are never removed.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = decodeRune(s);
    if (!d.valid || !isSpaceRune(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // Walk back to the start of the last rune.
    std::size_t start = s.size() - 1;
    // Steps back over at most three continuation bytes, the most a four-byte sequence has after
    // its lead.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           s.size() - start < 4) {
      --start;
    }
    DecodedRune d = decodeRune(s.substr(start));
    // The sequence must end exactly at the end of s. For C3 A9 A9 the walk reaches the C3, which
    // decodes to size 2 rather than 3, so trimming stops.
    if (!d.valid || d.size != s.size() - start || !isSpaceRune(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string toUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool containsAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

bool hasControlChar(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

namespace {
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";
}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    DecodedRune d = decodeRune(s);
    if (!d.valid) {
      auto b = static_cast<unsigned char>(s[0]);
      out.append("\\x");
      out.push_back(kLowerHex[b >> 4]);
      out.push_back(kLowerHex[b & 0xF]);
      s.remove_prefix(1);
      continue;
    }
    char32_t r = d.rune;
    s.remove_prefix(d.size);
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (isPrintRune(r)) {
      appendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a':
        out.append("\\a");
        continue;
      case '\b':
        out.append("\\b");
        continue;
      case '\f':
        out.append("\\f");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\v':
        out.append("\\v");
        continue;
      default:
        break;
    }
    if (r < ' ' || r == 0x7F) {
      out.append("\\x");
      out.push_back(kLowerHex[r >> 4]);
      out.push_back(kLowerHex[r & 0xF]);
    } else if (r < 0x10000) {
      out.append("\\u");
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
    } else {
      out.append("\\U");
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
    }
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

namespace {

// Header names and methods are checked byte by byte on every request.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < 256; ++c) {
    table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
  return table;
}();

}  // namespace

bool isTokenChar(unsigned char c) {
  return kTokenChars[c];
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!kTokenChars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// Works in two passes. The first scans without writing until it meets a letter in the wrong case;
// if none turns up, the name is returned as it came. Example: "content-type" breaks at i = 0, is
// copied into scratch and rewritten as "Content-Type".
std::string_view canonicalHeaderKey(std::string_view name, std::string& scratch) {
  // Most names arrive in form: look for the first letter in the wrong case.
  bool upper = true;
  std::size_t i = 0;
  for (; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (!kTokenChars[c]) return name;
    // The unsigned subtraction wraps for bytes below the base letter, so one compare tests for a
    // letter of the unexpected case.
    if (static_cast<unsigned>(c - (upper ? 'a' : 'A')) < 26U) break;
    // A letter is expected upper case only at the start and right after '-'. In "X-1a" the 'a'
    // after '1' stays lower.
    upper = c == '-';
  }
  if (i == name.size()) return name;
  // The rest is checked before anything is copied, so a name with a non-token byte anywhere is
  // returned unchanged.
  for (std::size_t j = i + 1; j < name.size(); ++j) {
    if (!kTokenChars[static_cast<unsigned char>(name[j])]) return name;
  }
  scratch.assign(name);
  // Resumes at the mismatch, where `upper` is still the expectation for that position.
  for (; i < scratch.size(); ++i) {
    char& c = scratch[i];
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return scratch;
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string scratch;
  return std::string(canonicalHeaderKey(name, scratch));
}

// Example: "a b/c" becomes "a+b%2Fc".
void appendFormEncoded(std::string& out, std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    }
  }
}

std::string formEncode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendFormEncoded(out, s);
  return out;
}

namespace {
// Packs each three bytes into 24 bits and emits four 6-bit indices into alphabet. A tail of one
// byte gives two characters and a tail of two bytes gives three, padded with "==" or "=" when pad
// is set. Example: "Ma" packs to 0x4D6100, giving indices 19, 22 and 4, so "TWE=" with padding.
std::string base64With(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // This is exactly the padded length; unpadded output is one or two characters shorter.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}
}  // namespace

std::string base64Encode(std::string_view data) {
  return base64With(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string base64UrlEncode(std::string_view data) {
  return base64With(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
                    false);
}

std::string hexEncode(std::string_view data) {
  std::string out(data.size() * 2, '\0');
  char* o = out.data();
  for (char ch : data) {
    auto c = static_cast<unsigned char>(ch);
    *o++ = kLowerHex[c >> 4];
    *o++ = kLowerHex[c & 0xF];
  }
  return out;
}

// Unlike form encoding, a space becomes %20, not '+'. alsoKept adds bytes to leave as they are:
// percentEncode("a b/c", "/") gives "a%20b/c".
std::string percentEncode(std::string_view s, std::string_view alsoKept) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~' ||
                alsoKept.find(ch) != std::string_view::npos;
    if (kept) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    }
  }
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tessaline
