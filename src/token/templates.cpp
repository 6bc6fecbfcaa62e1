/*
 * Expands placeholders in request templates and environment variables in login credentials.
 * substituteWith makes one left-to-right pass with a lookup and a writer, so the table, relay and
 * URL forms differ only in where names come from and whether values are percent-encoded.
 * expandCredential is a separate shell-style scanner built on shellName. expandLoginCredentials
 * applies it with an injected environment lookup.
 */
#include "token/templates.hpp"

#include <cstdlib>

#include "base/text.hpp"

namespace tessaline {
namespace {

bool isShellSpecial(char c) {
  switch (c) {
    case '*':
    case '#':
    case '$':
    case '@':
    case '!':
    case '?':
    case '-':
      return true;
    default:
      // Digits fall through to here, so "$1" is a one-character name.
      return c >= '0' && c <= '9';
  }
}

bool isNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The variable name after a '$' and how many bytes it spans. An empty name
// with a non-zero width is bad syntax that is dropped; an empty name with
// width 0 means the '$' is literal.
std::pair<std::string_view, std::size_t> shellName(std::string_view s) {
  // `s` must be non-empty; expandCredential only calls this when a character follows the '$'.
  if (s[0] == '{') {
    // Example: "${?}" gives name "?" and width 3, while "${10}" misses this case and goes through
    // the loop, giving name "10".
    if (s.size() > 2 && isShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};
        return {s.substr(1, i - 1), i + 1};
      }
    }
    // An unclosed "${" spans only the brace, so the text after it is kept as plain text.
    return {{}, 1};
  }
  // Only one character is taken, so "$10" reads as variable "1" followed by a literal "0".
  if (isShellSpecial(s[0])) return {s.substr(0, 1), 1};
  std::size_t i = 0;
  while (i < s.size() && isNameChar(s[i])) ++i;
  return {s.substr(0, i), i};
}

// The one-pass replacement, with `lookup(name)` giving a name's value or
// nothing for a name to leave as written, and `put(out, value)` writing a
// value.
template <class Lookup, class Put>
std::string substituteWith(std::string_view text, const Lookup& lookup, const Put& put) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = text.find("${", pos);
    if (start == std::string_view::npos) break;
    // The name runs to the first '}' and may contain '$' or '{': "${${USER}}" looks up "${USER",
    // finds nothing and is kept whole, and the last '}' is then copied.
    const std::size_t close = text.find('}', start + 2);
    if (close == std::string_view::npos) break;  // no placeholder can follow
    if (close == start + 2) {                    // "${}" is not a placeholder
      // Copies up to and including the '$' and resumes at the '{', so "${}" stays literal and a
      // later "${" is still found.
      out.append(text.substr(pos, start + 1 - pos));
      pos = start + 1;
      continue;
    }
    out.append(text.substr(pos, start - pos));
    if (std::optional<std::string_view> value = lookup(text.substr(start + 2, close - start - 2))) {
      put(out, *value);
    } else {
      out.append(text.substr(start, close + 1 - start));
    }
    // Scanning resumes after the placeholder in the input, so an inserted value is never scanned
    // again.
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

void putVerbatim(std::string& out, std::string_view value) {
  out.append(value);
}

void putEncoded(std::string& out, std::string_view value) {
  out.append(percentEncode(value));
}

}  // namespace

std::string substitute(std::string_view text, const PlaceholderTable& table) {
  return substituteWith(
      text,
      [&](std::string_view name) -> std::optional<std::string_view> {
        // The returned view points into `table`, which outlives the pass.
        if (auto it = table.find(std::string(name)); it != table.end()) return it->second;
        return std::nullopt;
      },
      putVerbatim);
}

std::string substitute(std::string_view text, const RelayPlaceholders& vars) {
  return substituteWith(
      text, [&](std::string_view name) { return vars.find(name); }, putVerbatim);
}

std::string substituteURL(std::string_view text, const RelayPlaceholders& vars) {
  return substituteWith(
      text, [&](std::string_view name) { return vars.find(name); }, putEncoded);
}

std::optional<std::string_view> RelayPlaceholders::find(std::string_view name) const {
  // Names are matched exactly, so "${accesstoken}" stays as written.
  if (name == "ACCESSTOKEN") return accessToken;
  if (name == "FIXEDTOKEN") return fixedToken;
  if (name == "IP") return clientIP;
  return std::nullopt;
}

PlaceholderTable loginPlaceholders(const LoginConfig& login) {
  PlaceholderTable table;
  table["USER"] = login.User;
  table["PASSWORD"] = login.Password;
  table["DATA"] = login.Data;
  table["AUTHSTRING"] = !login.AuthString.empty() ? login.AuthString
                                                  : base64Encode(login.User + ":" + login.Password);
  return table;
}

PlaceholderTable refreshPlaceholders(const RefreshConfig& refresh, const TokenPtr& held) {
  PlaceholderTable table;
  table["DATA"] = refresh.Data;
  table["REFRESHTOKEN"] = held && !held->RefreshToken.empty() ? held->RefreshToken : refresh.Token;
  return table;
}

RelayPlaceholders relayPlaceholders(const RelayConfig& relay, std::string_view accessToken,
                                    std::string_view clientIP) {
  // The views point into `relay` and into the caller's strings, which must outlive every use of
  // the result.
  return {!relay.FixedToken.empty() ? std::string_view(relay.FixedToken) : accessToken,
          relay.FixedToken, clientIP};
}

std::string expandCredential(std::string_view value, const EnvironmentLookup& getenv) {
  if (value.empty() || value[0] != '$') return std::string(value);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t j = 0; j < value.size(); ++j) {
    // A '$' at the very end is skipped here and later copied by the tail append.
    if (value[j] != '$' || j + 1 >= value.size()) continue;
    out.append(value.substr(copied, j - copied));
    auto [name, width] = shellName(value.substr(j + 1));
    if (name.empty() && width > 0) {
      // bad syntax: dropped together with its '$'
    } else if (name.empty()) {
      out.push_back('$');
    } else if (auto v = getenv(name)) {
      out.append(*v);
    }
    j += width;
    // `copied` moves past the '$' and the consumed name; with width 0 it moves only past the '$',
    // which has already been written back.
    copied = j + 1;
  }
  if (copied < value.size()) out.append(value.substr(copied));
  return out;
}

void expandLoginCredentials(LoginConfig& login, const EnvironmentLookup& getenv) {
  for (std::string* field : {&login.User, &login.Password, &login.AuthString}) {
    if (!field->empty() && (*field)[0] == '$') *field = expandCredential(*field, getenv);
  }
}

std::optional<std::string> processEnvironment(std::string_view name) {
  // An unset variable gives nothing and a set but empty one gives an empty string;
  // expandCredential writes nothing in either case.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace tessaline
