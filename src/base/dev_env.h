// Environment overrides honoured only by dev builds (ORVANTA_DEV_*, ORVANTA_PIPE),
// so tests and the demo can run side by side; a release build ignores them.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "build_settings.h"

namespace orv {

inline std::optional<std::string> DevOverride(const char* name) {
  if (!settings::kDevOverrides) return std::nullopt;
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace orv
