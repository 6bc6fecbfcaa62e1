/*
 * Splits a request-target into a raw path, a raw query and a decoded path, choosing the form from
 * how the target starts: "*", a leading '/', CONNECT's authority, or else scheme "://" authority.
 */
#include "server/request_target.hpp"

#include "base/query.hpp"

namespace tessaline::net {

bool parseRequestTarget(std::string_view target, bool connect, RequestTarget& out) {
  // Cleared first, so a target without '?' keeps no query from the previous request.
  out.rawQuery = {};
  if (target == "*") {
    out.rawPath = target;
    out.path.assign(target);
    return true;
  }
  const std::size_t q = target.find('?');
  const std::string_view before = target.substr(0, q);
  if (q != std::string_view::npos) out.rawQuery = target.substr(q + 1);
  if (!before.empty() && before.front() == '/') {
    out.rawPath = before;
  } else if (connect) {
    out.rawPath = {};
  } else {
    // Absolute form: scheme "://" authority [path].
    const std::size_t scheme = before.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    const std::size_t slash = before.find('/', scheme + 3);
    out.rawPath = slash == std::string_view::npos ? std::string_view{} : before.substr(slash);
  }
  return percentDecode(out.rawPath, out.path, PlusSign::itself);
}

}  // namespace tessaline::net
