#include "config/value_checks.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "base/text.hpp"

namespace tessaline {

namespace {

// Operators write URLs with blanks, braces and the like in the path or query
// and expect them to work as they would in a browser; escape those bytes
// after the authority so that only the structure of the URL is judged.
std::string escapeLoosePath(std::string_view url) {
  std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  std::size_t start = url.find_first_of("/?#", schemeEnd + 3);
  if (start == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : url.substr(start)) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' || c >= 0x80 ||
        std::string_view("\"<>\\^`{|}[]").find(ch) != std::string_view::npos) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

// The parser stops the authority early at a malformed port ("h:80x" reads
// as "h:80"); such a URL is refused by comparing with the written authority.
bool authorityIntact(const boost::urls::url_view& url, std::string_view text) {
  std::size_t start = text.find("//");
  if (start == std::string_view::npos) return false;
  start += 2;
  std::size_t end = std::min(text.size(), text.find_first_of("/?#", start));
  return text.substr(start, end - start) == url.encoded_authority();
}

}  // namespace

bool hasMethodSeparator(std::string_view method) {
  return containsAny(method, " \t/");
}

Status normaliseMethod(std::string_view name, std::string& method) {
  method = toUpperAscii(trimSpace(method));
  if (hasMethodSeparator(method)) {
    return fail(std::string(name) + " " + quote(method) + " is not a valid HTTP method");
  }
  return {};
}

Status checkURL(std::string_view name, std::string_view value) {
  if (trimSpace(value).empty()) return fail(std::string(name) + " is required");
  if (value.find("${") != std::string_view::npos) return {};
  std::string escaped = escapeLoosePath(value);
  auto url = boost::urls::parse_uri(escaped);
  bool ok = url.has_value() &&
            (equalFoldAscii(url->scheme(), "http") || equalFoldAscii(url->scheme(), "https")) &&
            !url->encoded_host().empty() && authorityIntact(*url, escaped);
  if (!ok) {
    return fail(std::string(name) + " " + quote(value) + " must be an http:// or https:// URL");
  }
  return {};
}

}  // namespace tessaline
