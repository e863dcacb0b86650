#include "engine/domain_regexp.h"

#include <re2/re2.h>

#include <cstdint>

namespace orv::engine {
namespace {

// Enough for any sensible host pattern; a pattern past it is refused at load
// rather than costing the service memory on every match.
constexpr std::int64_t kMaxPatternMemory = 1 << 20;

}  // namespace

Result<DomainRegexp> DomainRegexp::Compile(const std::string& pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(kMaxPatternMemory);
  auto re = std::make_shared<const RE2>(pattern, opts);
  if (!re->ok()) return Error::New("is not a usable regular expression: " + re->error());
  return DomainRegexp(std::move(re));
}

bool DomainRegexp::Search(std::string_view host) const {
  return RE2::PartialMatch(re2::StringPiece(host.data(), host.size()), *re_);
}

}  // namespace orv::engine
