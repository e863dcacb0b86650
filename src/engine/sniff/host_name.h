// What the sniffers accept as a server name, and the verdicts they build on it.
#pragma once

#include <string_view>

#include "engine/sniff/sniff.h"

namespace orv::engine::sniff {

inline constexpr std::size_t kMaxHostName = 253;

// kFound with `text` lower-cased and without one trailing dot, when that is a
// plausible host name: letters, digits, '-', '_' and '.', 1 to 253 characters,
// labels of 1 to 63. Otherwise kNotThis: a name we would route by must be one
// a resolver could be asked for.
Sniffed FoundHost(std::string_view text);

inline Sniffed NeedMore() { return {Verdict::kNeedMore, {}}; }
inline Sniffed NotThis() { return {Verdict::kNotThis, {}}; }

}  // namespace orv::engine::sniff
