#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "server/exchange.hpp"

namespace tessaline::net {

// Exact paths and subtrees: a pattern ending in "/" takes every path below
// it, any other pattern only itself; the longest matching pattern wins.
// Requests whose path is not in canonical form are redirected (301) to the
// canonical path, keeping the query, and so are requests for "/tree" when
// only "/tree/" is registered. Everything else gets 404 "404 page not found".
//
// Register every pattern before serving; matching then only reads.
class Router {
 public:
  // Fails for an empty pattern, one not starting with "/", a missing handler
  // or a pattern registered twice ("http: multiple registrations for /x").
  Status handle(std::string pattern, Handler handler);

  struct Match {
    enum class Kind { handler, redirect, notFound, badRequest, options };
    Kind kind = Kind::notFound;
    const Handler* handler = nullptr;
    std::string_view pattern;  // the pattern that matched (or would, after the redirect)
    std::string location;      // for redirects
  };
  // What a request would get: `path` is the decoded path, `rawQuery` the
  // query as received, `target` the request-target ("*" is special).
  Match match(std::string_view method, std::string_view target, std::string_view path,
              std::string_view rawQuery) const;

  Task<void> serve(Exchange& exchange) const;

  // A server handler serving through `router`, which it keeps alive.
  static Handler handler(std::shared_ptr<const Router> router);

 private:
  struct Entry {
    std::string pattern;
    Handler handler;
  };
  const Entry* find(std::string_view path) const;
  // The router's own answer to a request no handler takes.
  static void answer(Exchange& ex, const Match& m);
  static Task<void> answered();
  bool shouldRedirectToSlash(std::string_view path) const;

  std::map<std::string, Entry, std::less<>> exact_;
  // Patterns ending in "/", longest first.
  std::vector<const Entry*> subtrees_;
  // The subtree patterns without their final "/", for the "/tree" redirect.
  std::set<std::string, std::less<>> subtreeStems_;
};

// The canonical form of a request path: rooted, cleaned, and keeping a
// trailing slash.
std::string canonicalRequestPath(std::string_view path);

}  // namespace tessaline::net
