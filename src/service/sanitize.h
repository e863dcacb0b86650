// The guard between the user's engine configuration and the privileged engine:
// only a fixed shape of document passes, and the parts that could make the engine
// write files or listen for connections are replaced.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::service {

// The adapter's name, set in every document that passes.
inline constexpr const char* kAdapter = "Orvanta";

// The sanitised document (top-level members sorted by name; members that are
// not examined keep their exact text), or a refusal whose text is the reason.
// A member named twice counts once, with its last value, at every level.
Result<std::string> sanitize(std::string_view document, const std::string& engineLogPath);

// The latency probe's outbound: only a node's (a proxy protocol) may be
// measured, since the service's own connections pass the kill switch and
// leave outside the tunnel. Text that is not one object passes here: the
// probe itself fails on it.
Error checkProbeOutbound(std::string_view outbound);

// A raw JSON value read as a string; empty when missing, not a string or null.
std::string str(std::string_view raw);

}  // namespace orv::service
