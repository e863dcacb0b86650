#include "app/localapi/router.h"

#include <cctype>

namespace orv::app {

namespace {

bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

bool validName(std::string_view n) {
  if (n.empty() || std::isdigit(static_cast<unsigned char>(n[0]))) return false;
  for (char c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}. The leading "/" is required by the caller.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

void NotFound(WebResponse& res) {
  res.status = 404;
  res.headers.clear();
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.body = "404 page not found\n";
}

Error Router::Handle(std::string_view pattern, Handler handler) {
  Route route;
  route.pattern = std::string(pattern);
  std::string_view path = pattern;
  if (size_t space = pattern.find(' '); space != std::string_view::npos) {
    route.method = std::string(pattern.substr(0, space));
    path = pattern.substr(space + 1);
    if (!validMethod(route.method)) return Error::New("invalid method in pattern " + route.pattern);
  }
  if (path.empty() || path[0] != '/') return Error::New("pattern path must begin with /: " + route.pattern);
  auto parts = splitPath(path);
  if (parts.back().empty()) {
    route.subtree = true;
    parts.pop_back();
  }
  for (std::string_view part : parts) {
    Segment seg;
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      seg.wildcard = true;
      seg.text = std::string(part.substr(1, part.size() - 2));
      if (!validName(seg.text)) return Error::New("invalid wildcard in pattern " + route.pattern);
      for (const Segment& s : route.segments) {
        if (s.wildcard && s.text == seg.text) {
          return Error::New("duplicate wildcard in pattern " + route.pattern);
        }
      }
    } else {
      if (part.empty() || part.find_first_of("{}") != std::string_view::npos) {
        return Error::New("invalid segment in pattern " + route.pattern);
      }
      seg.text = std::string(part);
    }
    route.segments.push_back(std::move(seg));
  }
  for (const Route& r : routes_) {
    bool same = r.method == route.method && r.subtree == route.subtree &&
                r.segments.size() == route.segments.size();
    for (size_t i = 0; same && i < r.segments.size(); ++i) {
      same = r.segments[i].wildcard == route.segments[i].wildcard &&
             (r.segments[i].wildcard || r.segments[i].text == route.segments[i].text);
    }
    if (same) return Error::New("pattern " + route.pattern + " conflicts with " + r.pattern);
  }
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
  return {};
}

bool Router::matches(const Route& route, const std::vector<std::string>& segments,
                     std::map<std::string, std::string, std::less<>>& params) {
  if (route.subtree ? segments.size() <= route.segments.size()
                    : segments.size() != route.segments.size()) {
    return false;
  }
  params.clear();
  for (size_t i = 0; i < route.segments.size(); ++i) {
    const Segment& seg = route.segments[i];
    if (seg.wildcard) {
      if (segments[i].empty()) return false;
      params.emplace(seg.text, segments[i]);
    } else if (seg.text != segments[i]) {
      return false;
    }
  }
  return true;
}

bool Router::moreSpecific(const Route& a, const Route& b) {
  if (a.subtree != b.subtree) return !a.subtree;
  if (a.subtree) {
    if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
  }
  for (size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
    if (a.segments[i].wildcard != b.segments[i].wildcard) return !a.segments[i].wildcard;
  }
  return !a.method.empty() && b.method.empty();
}

WebResponse Router::Serve(WebRequest request) const {
  WebResponse res;
  std::vector<std::string> segments;
  bool valid = !request.path.empty() && request.path[0] == '/';
  if (valid) {
    for (std::string_view raw : splitPath(request.path)) {
      std::string decoded;
      if (!PercentDecode(raw, false, decoded)) {
        valid = false;
        break;
      }
      segments.push_back(std::move(decoded));
    }
  }
  if (!valid) {
    NotFound(res);
    return res;
  }
  // A path ending in "/" leaves an empty last segment, which only subtrees accept.
  const Route* best = nullptr;
  std::map<std::string, std::string, std::less<>> params, best_params;
  for (const Route& route : routes_) {
    if (!route.method.empty() && route.method != request.method) continue;
    if (!matches(route, segments, params)) continue;
    if (best == nullptr || moreSpecific(route, *best)) {
      best = &route;
      best_params.swap(params);
    }
  }
  if (best == nullptr) {
    NotFound(res);
    return res;
  }
  request.params = std::move(best_params);
  best->handler(request, res);
  return res;
}

}  // namespace orv::app
