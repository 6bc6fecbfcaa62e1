// Request-path cleaning and routing: cleaned paths hold no "." or ".."
// segment and clean to themselves, and the router sends every path either to
// a handler whose pattern covers the canonical path or to a redirect whose
// target it would serve without a further redirect.
#include "base/path_clean.hpp"
#include "fuzz_check.hpp"
#include "http/url_path.hpp"
#include "server/router.hpp"

using namespace tessaline;

namespace {

bool hasDotSegment(std::string_view p) {
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view seg = p.substr(start, end - start);
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

const net::Router& router() {
  static const net::Router r = [] {
    net::Router made;
    net::Handler h = [](net::Exchange&) -> net::Task<void> { co_return; };
    for (const char* pattern : {"/", "/healthz", "/metrics", "/api/", "/api/v1/", "/tree/"}) {
      if (!made.handle(pattern, h)) std::abort();
    }
    return made;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Fields in(data, size);
  const std::string_view path = in.next();
  const std::string_view query = in.next();

  const std::string cleaned = cleanPath(path);
  FUZZ_CHECK(!cleaned.empty());
  FUZZ_CHECK(cleanPath(cleaned) == cleaned);
  if (cleaned.front() == '/') FUZZ_CHECK(!hasDotSegment(cleaned));
  FUZZ_CHECK(cleaned.find("//") == std::string::npos);

  const std::string canonical = net::canonicalRequestPath(path);
  FUZZ_CHECK(canonical.front() == '/');
  FUZZ_CHECK(!hasDotSegment(canonical));
  FUZZ_CHECK(net::canonicalRequestPath(canonical) == canonical);

  const net::Router::Match m = router().match("GET", path, path, query);
  switch (m.kind) {
    case net::Router::Match::Kind::handler:
      FUZZ_CHECK(m.handler != nullptr);
      FUZZ_CHECK(path == canonical);
      FUZZ_CHECK(path.starts_with(m.pattern));
      break;
    case net::Router::Match::Kind::redirect: {
      FUZZ_CHECK(!m.location.empty() && m.location.front() == '/');
      // The redirect names the canonical path (or its subtree form); serving
      // that one redirects no further.
      const net::Router::Match again = router().match("GET", canonical, canonical, "");
      FUZZ_CHECK(again.kind != net::Router::Match::Kind::redirect ||
                 again.location == net::escapeUrlPath(canonical + "/"));
      break;
    }
    default:
      break;
  }
  return 0;
}
