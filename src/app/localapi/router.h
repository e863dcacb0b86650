// The app's request router: the window shell hands it each request the page makes and
// gets the answer back. It is not a network server and knows no HTTP library.
//
// Patterns: "[METHOD ]/path". A method-qualified pattern matches that method only;
// one without a method matches any. A segment written "{name}" matches any one
// non-empty segment and its decoded value is available as WebRequest::Param(name).
// A pattern ending in "/" matches every path beneath it (so "/" catches everything
// left over). The most specific match wins: an exact pattern before a subtree, a
// literal segment before a wildcard (first difference decides), a method-qualified
// pattern before a method-less one, a longer subtree before a shorter one.
// No match: 404 "404 page not found".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/localapi/router_request.h"
#include "base/error.h"

namespace orv::app {

class Router {
 public:
  // Registers a handler. Errors: a malformed pattern, or one already registered.
  // Call during set-up only: Serve may run on many threads, and reads without a lock.
  Error Handle(std::string_view pattern, Handler handler);

  // Dispatches one request and returns the answer. Safe from several threads at once.
  WebResponse Serve(WebRequest request) const;

 private:
  struct Segment {
    std::string text;  // the literal, or the wildcard's name
    bool wildcard = false;
  };
  struct Route {
    std::string pattern;
    std::string method;  // empty: any method
    std::vector<Segment> segments;
    bool subtree = false;
    Handler handler;
  };

  // Matches `route` against the decoded `segments`; on success fills `params`.
  static bool matches(const Route& route, const std::vector<std::string>& segments,
                      std::map<std::string, std::string, std::less<>>& params);
  // True when `a` is more specific than `b` (both matched the same request).
  static bool moreSpecific(const Route& a, const Route& b);

  std::vector<Route> routes_;
};

// The answer for a request nothing handles: 404, plain text.
void NotFound(WebResponse& res);

}  // namespace orv::app
