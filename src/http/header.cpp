/*
 * Finds a header value by name, ignoring ASCII case; the first match in list order wins.
 */
#include "http/header.hpp"

#include "base/text.hpp"

namespace tessaline::net {

std::optional<std::string_view> findHeader(const HeaderList& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (equalFoldAscii(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}
}  // namespace tessaline::net
