#pragma once

// Internal to the server: the request-target of a request line, taken apart.

#include <string>
#include <string_view>

namespace tessaline::net {

struct RequestTarget {
  std::string path;           // rawPath with its percent escapes decoded
  std::string_view rawPath;   // the path as received (a view into the target)
  std::string_view rawQuery;  // the query without its '?', as received; empty when none
};

// Splits `target` into path and query and decodes the path: origin form
// ("/p?q"), absolute form ("http://host/p?q", the path empty when there is
// none), asterisk form ("*", its own path) and, for CONNECT (`connect`), the
// authority form, which has no path. False when the target has none of these
// forms or its path a malformed escape. `out.path` keeps its capacity from
// one request to the next.
bool parseRequestTarget(std::string_view target, bool connect, RequestTarget& out);

}  // namespace tessaline::net
