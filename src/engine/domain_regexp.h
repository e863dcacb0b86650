// "regexp:" domain patterns, compiled for matching in time linear in the host
// name whatever the pattern (no backtracking), with a bounded program size.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace orv::engine {

class DomainRegexp {
 public:
  // An error naming why the pattern cannot be used.
  static Result<DomainRegexp> Compile(const std::string& pattern);
  // True when the pattern matches anywhere in `host`.
  bool Search(std::string_view host) const;

 private:
  explicit DomainRegexp(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace orv::engine
