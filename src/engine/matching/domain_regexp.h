// "regexp:" domain patterns, compiled for matching in time linear in the host
// name whatever the pattern (no backtracking), with a bounded program size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  // The compiled program's size in instructions: what compiling it cost and
  // what keeping it costs.
  int ProgramSize() const;

 private:
  friend class DomainRegexpSet;
  explicit DomainRegexp(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
  std::shared_ptr<const re2::RE2> re_;
};

// What all the "regexp:" patterns of one document may cost together: each
// is bounded alone, but thousands of them would take the service's CPU for
// a minute and its memory by the gigabyte. Patterns are counted, and their
// programs' sizes added, as the document is loaded.
class RegexpBudget {
 public:
  static constexpr int kMaxPatterns = 500;
  static constexpr std::int64_t kMaxProgramSize = 200'000;
  // An error (nothing spent) when `re` would take the document past either
  // bound.
  Error Spend(const DomainRegexp& re);

 private:
  int patterns_ = 0;
  std::int64_t programSize_ = 0;
};

// Many patterns searched in one pass over the host (one automaton for all of
// them) once sealed: a list with dozens of patterns would otherwise cost a
// search each. Read-only after Seal, so safe to share between threads.
class DomainRegexpSet {
 public:
  DomainRegexpSet();
  ~DomainRegexpSet();
  DomainRegexpSet(DomainRegexpSet&&) noexcept;
  DomainRegexpSet& operator=(DomainRegexpSet&&) noexcept;

  // An error (nothing added) for a pattern Compile refuses.
  Error Add(const std::string& pattern);
  // Builds the combined automaton; no Add after it. Without it, or when the
  // patterns together pass the memory bound, each pattern is searched alone.
  void Seal();
  bool Empty() const { return each_.empty(); }
  bool Search(std::string_view host) const;

 private:
  struct Combined;  // RE2's set, which cannot be declared ahead
  std::vector<DomainRegexp> each_;
  std::unique_ptr<Combined> all_;
};

}  // namespace orv::engine
