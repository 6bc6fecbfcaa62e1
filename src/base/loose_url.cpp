#include "base/loose_url.hpp"

#include <optional>

#include <boost/url/parse.hpp>

#include "base/text.hpp"

namespace tessaline {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The length of a leading "scheme:", or 0 when the text has none.
std::size_t schemePrefix(std::string_view s) {
  if (s.empty() || !isAsciiLetter(s[0])) return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i + 1;
    if (!isAsciiLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return 0;
    }
  }
  return 0;
}

bool needsEscape(unsigned char c) {
  return c == ' ' || c >= 0x80 ||
         std::string_view(R"("<>\^`{|}[])").find(static_cast<char>(c)) != std::string_view::npos;
}

// Boost.URL reads a host that begins with an IPv4 address ("1.2.3.4.nip.io")
// as that address and the rest as path. Such a host is parsed again on its
// own, in place of a placeholder, where it is read whole.
std::optional<boost::urls::url> withNamedHost(std::string_view text, std::size_t authorityStart,
                                              std::string_view authority) {
  const std::size_t at = authority.rfind('@');
  const std::size_t hostStart = at == std::string_view::npos ? 0 : at + 1;
  const std::string_view hostPort = authority.substr(hostStart);
  if (hostPort.starts_with('[')) return std::nullopt;
  const std::string_view host = hostPort.substr(0, hostPort.rfind(':'));
  auto encodedHost = boost::urls::make_pct_string_view(host);
  if (!encodedHost) return std::nullopt;

  std::string placeholder(text.substr(0, authorityStart + hostStart));
  placeholder += 'h';
  placeholder += text.substr(authorityStart + hostStart + host.size());
  auto parsed = boost::urls::parse_uri_reference(placeholder);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  url.set_encoded_host(*encodedHost);
  // Any byte the host setter had to escape shows here as a difference.
  if (url.encoded_authority() != authority) return std::nullopt;
  return url;
}

}  // namespace

Result<boost::urls::url> parseLooseURL(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return fail("parse " + quote(text) + ": " + std::string(why));
  };
  if (hasControlChar(text)) return bad("invalid control character in URL");

  const std::size_t afterScheme = schemePrefix(text);
  const bool hasAuthority = text.substr(afterScheme).starts_with("//");
  std::size_t authorityStart = afterScheme + (hasAuthority ? 2 : 0);
  std::size_t authorityEnd = authorityStart;
  if (hasAuthority) {
    authorityEnd = std::min(text.size(), text.find_first_of("/?#", authorityStart));
  }

  // The authority is left as written: escaping there could turn a host that
  // the parser refuses into one it accepts.
  std::string escaped(text.substr(0, authorityEnd));
  escaped.reserve(text.size());
  bool inFragment = false;
  for (char ch : text.substr(authorityEnd)) {
    auto c = static_cast<unsigned char>(ch);
    if (needsEscape(c) || (c == '#' && inFragment)) {
      escaped += '%';
      escaped += kUpperHex[c >> 4];
      escaped += kUpperHex[c & 0x0F];
      continue;
    }
    inFragment = inFragment || c == '#';
    escaped += ch;
  }

  auto parsed = boost::urls::parse_uri_reference(escaped);
  if (!hasAuthority) {
    if (!parsed) return bad(parsed.error().message());
    return boost::urls::url(*parsed);
  }
  const std::string_view written =
      std::string_view(escaped).substr(authorityStart, authorityEnd - authorityStart);
  if (parsed && parsed->has_authority() && parsed->encoded_authority() == written) {
    return boost::urls::url(*parsed);
  }
  if (auto named = withNamedHost(escaped, authorityStart, written)) return std::move(*named);
  return bad(parsed ? "invalid authority " + quote(written) : parsed.error().message());
}

}  // namespace tessaline
