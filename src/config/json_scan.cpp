/*
 * Checks that text holds one well-formed JSON value and provides readers that later walk text it
 * accepted. scanValue loops over the bytes with a stack of open containers and a state saying what
 * may come next. It hands strings, numbers and literals to helpers that advance a shared position
 * and report the offending byte in quoted form. valueEnd, stringEnd and unquote check nothing
 * themselves and rely on scanValue having passed the same text.
 */
#include "config/json_scan.hpp"

#include <vector>

#include "base/text.hpp"

namespace tessaline::jsonscan {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

Error syntaxError(unsigned char c, std::string_view context) {
  return Error("invalid character " + quoteChar(c) + " " + std::string(context));
}

Error unexpectedEOF() {
  return Error("unexpected EOF");
}

// Scans a string literal whose opening quote is at `pos`; on success `pos`
// ends just past the closing quote.
Status scanString(std::string_view s, std::size_t& pos) {
  ++pos;
  while (pos < s.size()) {
    auto c = static_cast<unsigned char>(s[pos]);
    if (c == '"') {
      ++pos;
      return {};
    }
    // Raw control bytes are refused; bytes from 0x80 up pass here and are read as UTF-8 only by
    // unquote.
    if (c < 0x20) return fail(syntaxError(c, "in string literal"));
    if (c != '\\') {
      ++pos;
      continue;
    }
    // A backslash as the last byte leaves the loop and reports unexpected EOF.
    if (++pos >= s.size()) break;
    c = static_cast<unsigned char>(s[pos]);
    switch (c) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++pos;
        continue;
      case 'u':
        ++pos;
        // Requires exactly four hex digits; whether surrogates pair up is left to unquote.
        for (int i = 0; i < 4; ++i, ++pos) {
          if (pos >= s.size()) return fail(unexpectedEOF());
          if (hexDigitValue(s[pos]) < 0) {
            return fail(syntaxError(static_cast<unsigned char>(s[pos]),
                                    "in \\u hexadecimal character escape"));
          }
        }
        continue;
      default:
        return fail(syntaxError(c, "in string escape code"));
    }
  }
  return fail(unexpectedEOF());
}

// Scans a number starting at `pos` ('-' or a digit). A number may end at the
// end of the input; whether that is complete is the caller's affair.
Status scanNumber(std::string_view s, std::size_t& pos) {
  auto at = [&](std::size_t i) { return i < s.size() ? s[i] : '\0'; };
  auto bad = [&](std::string_view context) -> Status {
    // Running off the end reports unexpected EOF instead of a byte, e.g. for a lone "-".
    if (pos >= s.size()) return fail(unexpectedEOF());
    return fail(syntaxError(static_cast<unsigned char>(s[pos]), context));
  };
  if (at(pos) == '-') ++pos;
  // A leading 0 stands alone: for "012" only "0" is scanned, and the caller meets '1' where a
  // comma, a closer or the end is due.
  if (at(pos) == '0') {
    ++pos;
  } else if (isDigit(at(pos))) {
    while (isDigit(at(pos))) ++pos;
  } else {
    return bad("in numeric literal");
  }
  if (at(pos) == '.') {
    ++pos;
    // "1." fails here and "1.5" passes; the exponent below likewise refuses "1e" but takes "1e+5".
    if (!(isDigit(at(pos)))) return bad("after decimal point in numeric literal");
    while (isDigit(at(pos))) ++pos;
  }
  if ((at(pos) == 'e' || at(pos) == 'E')) {
    ++pos;
    if ((at(pos) == '+' || at(pos) == '-')) ++pos;
    if (!(isDigit(at(pos)))) return bad("in exponent of numeric literal");
    while (isDigit(at(pos))) ++pos;
  }
  return {};
}

Status scanLiteral(std::string_view s, std::size_t& pos, std::string_view word) {
  // For "nul" at the end this reports unexpected EOF; for "nulx" it names 'x' and the expected
  // 'l'.
  for (std::size_t i = 0; i < word.size(); ++i, ++pos) {
    if (pos >= s.size()) return fail(unexpectedEOF());
    if (s[pos] != word[i]) {
      std::string context = "in literal " + std::string(word) + " (expecting " +
                            quoteChar(static_cast<unsigned char>(word[i])) + ")";
      return fail(syntaxError(static_cast<unsigned char>(s[pos]), context));
    }
  }
  return {};
}

}  // namespace

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::size_t skipSpace(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isSpace(text[pos])) ++pos;
  return pos;
}

std::string quoteChar(unsigned char c) {
  // The two quote marks are spelled directly; other bytes go through quote, whose double quotes
  // are swapped for single ones.
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string rune;
  appendRune(rune, c);
  std::string q = quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

Result<std::size_t> scanValue(std::string_view s, std::size_t maxDepth) {
  // firstKey and firstElement differ from key and value only in also accepting an immediate
  // closer.
  enum class Want { value, firstElement, firstKey, key, colon };
  std::vector<char> open;  // '{' or '[' for every container not yet closed
  std::size_t pos = skipSpace(s, 0);
  // Blank input gives "EOF", while running out later gives "unexpected EOF".
  if (pos >= s.size()) return fail("EOF");
  Want want = Want::value;
  for (;;) {
    pos = skipSpace(s, pos);
    if (pos >= s.size()) return fail(unexpectedEOF());
    auto c = static_cast<unsigned char>(s[pos]);
    bool valueDone = false;
    switch (want) {
      case Want::firstKey:
      case Want::key:
        // So "{}" closes at once, but a comma followed by '}' fails as looking for a key.
        if (c == '}' && want == Want::firstKey) {
          open.pop_back();
          ++pos;
          valueDone = true;
          break;
        }
        if (c != '"') return fail(syntaxError(c, "looking for beginning of object key string"));
        if (auto st = scanString(s, pos); !st) return fail(st.error());
        want = Want::colon;
        continue;
      case Want::colon:
        if (c != ':') return fail(syntaxError(c, "after object key"));
        ++pos;
        want = Want::value;
        continue;
      case Want::firstElement:
      case Want::value:
        if (c == ']' && want == Want::firstElement) {
          open.pop_back();
          ++pos;
          valueDone = true;
          break;
        }
        if (c == '{' || c == '[') {
          open.push_back(static_cast<char>(c));
          // Checked after the push, so maxDepth nested containers pass and one more fails.
          if (open.size() > maxDepth) return fail(syntaxError(c, "exceeded max depth"));
          ++pos;
          want = c == '{' ? Want::firstKey : Want::firstElement;
          continue;
        }
        Status st;
        if (c == '"') {
          st = scanString(s, pos);
        } else if (c == '-' || isDigit(static_cast<char>(c))) {
          st = scanNumber(s, pos);
        } else if (c == 't') {
          st = scanLiteral(s, pos, "true");
        } else if (c == 'f') {
          st = scanLiteral(s, pos, "false");
        } else if (c == 'n') {
          st = scanLiteral(s, pos, "null");
        } else {
          return fail(syntaxError(c, "looking for beginning of value"));
        }
        if (!st) return fail(st.error());
        valueDone = true;
        break;
    }
    // A value is complete: close every container that ends here.
    while (valueDone) {
      // With nothing open the value is complete; bytes after it are left to the caller.
      if (open.empty()) return pos;
      pos = skipSpace(s, pos);
      if (pos >= s.size()) return fail(unexpectedEOF());
      c = static_cast<unsigned char>(s[pos]);
      char top = open.back();
      // After a value only a comma or the top container's own closer may follow; for "[[1]]" the
      // two ']' close both arrays in one pass, returning 5.
      if (c == ',') {
        ++pos;
        want = top == '{' ? Want::key : Want::value;
        valueDone = false;
      } else if (c == (top == '{' ? '}' : ']')) {
        open.pop_back();
        ++pos;
      } else {
        return fail(
            syntaxError(c, top == '{' ? "after object key:value pair" : "after array element"));
      }
    }
  }
}

std::size_t stringEnd(std::string_view text, std::size_t pos) {
  ++pos;
  while (pos < text.size() && text[pos] != '"') pos += text[pos] == '\\' ? 2 : 1;
  return pos < text.size() ? pos + 1 : text.size();
}

std::size_t valueEnd(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return pos;
  if (text[pos] == '"') return stringEnd(text, pos);
  if (text[pos] != '{' && text[pos] != '[') {
    // A number or literal runs up to the next delimiter.
    while (pos < text.size() && !isSpace(text[pos]) && text[pos] != ',' && text[pos] != '}' &&
           text[pos] != ']') {
      ++pos;
    }
    return pos;
  }
  // Counts brackets of either kind and skips strings whole, so in {"a":"}"} the quoted '}' does
  // not end the object.
  std::size_t depth = 0;
  while (pos < text.size()) {
    char c = text[pos];
    if (c == '"') {
      pos = stringEnd(text, pos);
      continue;
    }
    ++pos;
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      break;
    }
  }
  return pos;
}

std::string unquote(std::string_view literal) {
  std::string out;
  // Anything shorter than two bytes cannot hold both quotes and yields an empty string.
  if (literal.size() < 2) return out;
  std::string_view s = literal.substr(1, literal.size() - 2);
  out.reserve(s.size());
  auto hex4 = [&](std::size_t i) -> int {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      int h = hexDigitValue(s[k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != '\\') {
      if (static_cast<unsigned char>(c) < 0x80) {
        out.push_back(c);
        ++i;
        continue;
      }
      // Non-ASCII bytes are read as UTF-8; an invalid byte becomes U+FFFD and only that one byte
      // is skipped.
      DecodedRune r = decodeRune(s.substr(i));
      appendRune(out, r.valid ? r.rune : 0xFFFD);
      i += r.valid ? r.size : 1;
      continue;
    }
    if (i + 1 >= s.size()) break;
    char e = s[i + 1];
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        int r = hex4(i);
        if (r < 0) return out;  // not reached for scanned text
        i += 6;
        char32_t rune = static_cast<char32_t>(r);
        if (rune >= 0xD800 && rune < 0xE000) {
          int low = hex4(i);
          if (rune < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
            rune = 0x10000 + ((rune - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
            i += 6;
          } else {
            rune = 0xFFFD;
          }
        }
        appendRune(out, rune);
        // Continues directly because i was already advanced past the escape or the pair.
        continue;
      }
      default:  // '"', '\\' and '/'
        out.push_back(e);
        break;
    }
    i += 2;
  }
  return out;
}

}  // namespace tessaline::jsonscan
