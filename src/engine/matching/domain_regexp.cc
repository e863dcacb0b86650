#include "engine/matching/domain_regexp.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <cstdint>
#include <string>

namespace orv::engine {
namespace {

// Enough for any sensible host pattern; a pattern past it is refused at load
// rather than costing the service memory on every match.
constexpr std::int64_t kMaxPatternMemory = 1 << 20;
// The combined automaton of a whole list: its program and its cache of states.
constexpr std::int64_t kMaxSetMemory = 16 << 20;

RE2::Options options(std::int64_t maxMem) {
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(maxMem);
  return opts;
}

}  // namespace

Result<DomainRegexp> DomainRegexp::Compile(const std::string& pattern) {
  auto re = std::make_shared<const RE2>(pattern, options(kMaxPatternMemory));
  if (!re->ok()) return Error::New("is not a usable regular expression: " + re->error());
  return DomainRegexp(std::move(re));
}

bool DomainRegexp::Search(std::string_view host) const {
  return RE2::PartialMatch(re2::StringPiece(host.data(), host.size()), *re_);
}

int DomainRegexp::ProgramSize() const { return re_->ProgramSize(); }

Error RegexpBudget::Spend(const DomainRegexp& re) {
  if (patterns_ + 1 > kMaxPatterns) {
    return Error::New("is one regular expression more than a document may hold (" + std::to_string(kMaxPatterns) + ")");
  }
  std::int64_t size = re.ProgramSize();
  if (programSize_ + size > kMaxProgramSize) {
    return Error::New("takes the document's regular expressions past their compiled size limit (" +
                      std::to_string(kMaxProgramSize) + " instructions)");
  }
  ++patterns_;
  programSize_ += size;
  return {};
}

struct DomainRegexpSet::Combined {
  RE2::Set set{options(kMaxSetMemory), RE2::UNANCHORED};
};

DomainRegexpSet::DomainRegexpSet() = default;
DomainRegexpSet::~DomainRegexpSet() = default;
DomainRegexpSet::DomainRegexpSet(DomainRegexpSet&&) noexcept = default;
DomainRegexpSet& DomainRegexpSet::operator=(DomainRegexpSet&&) noexcept = default;

Error DomainRegexpSet::Add(const std::string& pattern) {
  auto re = DomainRegexp::Compile(pattern);
  if (!re) return re.error();
  each_.push_back(std::move(*re));
  return {};
}

void DomainRegexpSet::Seal() {
  if (each_.size() < 2 || all_) return;
  auto combined = std::make_unique<Combined>();
  for (const auto& re : each_) {
    if (combined->set.Add(re.re_->pattern(), nullptr) < 0) return;
  }
  if (combined->set.Compile()) all_ = std::move(combined);
}

bool DomainRegexpSet::Search(std::string_view host) const {
  const re2::StringPiece text(host.data(), host.size());
  if (all_) {
    RE2::Set::ErrorInfo err{RE2::Set::kNoError};
    if (all_->set.Match(text, nullptr, &err)) return true;
    if (err.kind == RE2::Set::kNoError) return false;
    // The automaton's state cache ran out: an answer still, one pattern at a time.
  }
  for (const auto& re : each_) {
    if (re.Search(host)) return true;
  }
  return false;
}

}  // namespace orv::engine
