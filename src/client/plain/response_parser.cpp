/*
 * Builds a table of canonical header names indexed by Beast's field codes, once, so a known field
 * gets its name by lookup rather than by canonicalizing each header as it arrives.
 */
#include "client/plain/response_parser.hpp"

#include <boost/beast/http/field.hpp>
#include <vector>

namespace tessaline::net::detail {

std::string_view canonicalFieldName(boost::beast::http::field f) {
  namespace http = boost::beast::http;
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v(static_cast<std::size_t>(http::field::xref) + 1);
    // Slot 0, field::unknown, is skipped and stays empty, and callers read an empty result as "not
    // known".
    for (std::size_t i = 1; i < v.size(); ++i) {
      const auto known = http::to_string(static_cast<http::field>(i));
      v[i] = canonicalHeaderKey(std::string_view(known.data(), known.size()));
    }
    return v;
  }();
  const auto i = static_cast<std::size_t>(f);
  return i < names.size() ? std::string_view(names[i]) : std::string_view();
}

}  // namespace tessaline::net::detail
