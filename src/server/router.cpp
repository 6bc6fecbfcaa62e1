/*
 * Decides where each request goes: to the handler registered for its path, or to the router's own
 * redirect, 404, 400 or OPTIONS reply. handle fills three tables: the exact-pattern map holds
 * every pattern, a longest-first list holds the patterns ending in "/", and a set holds those
 * patterns without their final slash. match reads these tables, first on a fast path for paths
 * already in canonical form and otherwise after cleaning the path. serve turns a Match into either
 * the handler's own task or an answer written by answer, followed by an already finished task.
 */
#include "server/router.hpp"

#include <algorithm>

#include "base/path_clean.hpp"
#include "base/text.hpp"
#include "http/url_path.hpp"

namespace tessaline::net {

namespace {

// The output can only grow, so reserve is a lower bound: "a&b" becomes "a&amp;b", which is 7 bytes
// from 3.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// True when cleaning would leave the path as it is (the common case, checked
// without building a copy).
bool isCanonical(std::string_view p) {
  // An empty or relative path is never canonical, so it goes through canonicalRequestPath, which
  // roots it ("" becomes "/").
  if (p.empty() || p.front() != '/') return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    // After each slash, the rest must not start a second slash or be a "." or ".." segment:
    // "/a//b" and "/a/./b" fail, while "/a/.x" passes.
    const std::string_view rest = p.substr(i + 1);
    if (rest.starts_with('/') || rest == "." || rest == ".." || rest.starts_with("./") ||
        rest.starts_with("../")) {
      return false;
    }
  }
  return true;
}

std::string withQuery(std::string path, std::string_view rawQuery) {
  // The path is escaped for use as a Location, but the query is appended exactly as it was
  // received.
  std::string location = escapeUrlPath(path);
  if (!rawQuery.empty()) {
    location.push_back('?');
    location.append(rawQuery);
  }
  return location;
}

}  // namespace

// A trailing slash is put back after cleaning unless the result is the root itself, so "/x/" stays
// a subtree path.
std::string canonicalRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p.front() != '/') {
    rooted.reserve(p.size() + 1);
    rooted.push_back('/');
    rooted.append(p);
    // From here, p views rooted, which lives until the function returns.
    p = rooted;
  }
  std::string np = cleanPath(p);
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

Status Router::handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    return fail("http: invalid pattern " + pattern);
  }
  if (!handler) return fail("http: nil handler");
  // The duplicate is refused before emplace, so the emplace below always inserts.
  if (exact_.contains(pattern)) return fail("http: multiple registrations for " + pattern);
  const bool subtree = pattern.back() == '/';
  auto [it, inserted] = exact_.emplace(pattern, Entry{pattern, std::move(handler)});
  if (subtree) {
    const Entry* e = &it->second;
    // The new entry goes before the first entry that is strictly shorter. This keeps subtrees_
    // longest first, with equal lengths in registration order, so find's first prefix hit is the
    // longest one. The pointers stay valid because std::map nodes never move on insert.
    auto pos = std::find_if(subtrees_.begin(), subtrees_.end(), [&](const Entry* other) {
      return other->pattern.size() < e->pattern.size();
    });
    subtrees_.insert(pos, e);
    subtreeStems_.emplace(pattern.substr(0, pattern.size() - 1));
  }
  return {};
}

const Router::Entry* Router::find(std::string_view path) const {
  // Subtree patterns are in exact_ as well, so "/tree/" itself is found here before any prefix
  // scan.
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  for (const Entry* e : subtrees_) {
    if (path.starts_with(e->pattern)) return e;
  }
  return nullptr;
}

bool Router::shouldRedirectToSlash(std::string_view path) const {
  if (path.empty() || path.back() == '/') return false;
  // For example, "/tree" is redirected only when "/tree/" is registered and "/tree" is not.
  return !exact_.contains(path) && subtreeStems_.contains(path);
}

Router::Match Router::match(std::string_view method, std::string_view target, std::string_view path,
                            std::string_view rawQuery) const {
  Match m;
  // The "*" target gets a 200 for OPTIONS and a 400 for any other method.
  if (target == "*") {
    m.kind = method == "OPTIONS" ? Match::Kind::options : Match::Kind::badRequest;
    return m;
  }
  // CONNECT paths are taken as they come.
  const bool keep = method == "CONNECT" || isCanonical(path);
  // The common case makes no copy of the path; a path that no pattern matches keeps the default
  // notFound.
  if (keep && !shouldRedirectToSlash(path)) {
    if (const Entry* e = find(path)) {
      m.kind = Match::Kind::handler;
      m.handler = &e->handler;
      m.pattern = e->pattern;
    }
    return m;
  }
  // A CONNECT path is kept as it is, so only the slash redirect can apply to it.
  std::string clean = keep ? std::string(path) : canonicalRequestPath(path);
  if (shouldRedirectToSlash(clean)) {
    clean.push_back('/');
    m.kind = Match::Kind::redirect;
    // The lookup cannot fail, because a stem exists only for a registered pattern that is the stem
    // plus "/".
    m.pattern = exact_.find(clean)->second.pattern;
    m.location = withQuery(std::move(clean), rawQuery);
    return m;
  }
  if (clean != path) {
    m.kind = Match::Kind::redirect;
    if (const Entry* e = find(clean)) m.pattern = e->pattern;
    m.location = withQuery(std::move(clean), rawQuery);
    return m;
  }
  if (const Entry* e = find(path)) {
    m.kind = Match::Kind::handler;
    m.handler = &e->handler;
    m.pattern = e->pattern;
  }
  return m;
}

Task<void> Router::serve(Exchange& ex) const {
  Match m = match(ex.method(), ex.target(), ex.path(), ex.rawQuery());
  // A handler's coroutine is awaited in place of this call's: no frame in
  // between on every request.
  if (m.kind == Match::Kind::handler) return (*m.handler)(ex);
  answer(ex, m);
  return answered();
}

Task<void> Router::answered() {
  co_return;
}

void Router::answer(Exchange& ex, const Match& m) {
  switch (m.kind) {
    case Match::Kind::handler:
      return;
    case Match::Kind::redirect: {
      const bool hadType = ex.responseHeader("Content-Type").has_value();
      const std::string_view method = ex.method();
      ex.setHeader("Location", m.location);
      if (!hadType && (method == "GET" || method == "HEAD")) {
        ex.setHeader("Content-Type", "text/html; charset=utf-8");
      }
      std::string body;
      if (!hadType && method == "GET") {
        body = "<a href=\"" + htmlEscape(m.location) + "\">Moved Permanently</a>.\n\n";
      }
      ex.respond(301, "", body);
      return;
    }
    case Match::Kind::notFound:
      ex.setHeader("X-Content-Type-Options", "nosniff");
      ex.respond(404, "text/plain; charset=utf-8", "404 page not found\n");
      return;
    case Match::Kind::badRequest:
      // For a version 11 request, the 400 tells the client that the connection will close.
      if (ex.version() >= 11) ex.setHeader("Connection", "close");
      ex.respond(400, "", "");
      return;
    case Match::Kind::options:
      ex.setHeader("Content-Length", "0");
      ex.respond(200, "", "");
      return;
  }
}

// The shared_ptr captured here keeps the router alive for as long as any copy of the handler
// exists.
Handler Router::handler(std::shared_ptr<const Router> router) {
  // The router's own coroutine is the handler's: no frame in between.
  return [router = std::move(router)](Exchange& ex) { return router->serve(ex); };
}

}  // namespace tessaline::net
