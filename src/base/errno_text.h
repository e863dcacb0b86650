// The C library's text for an errno value, thread-safe on every system.
#pragma once

#include <string>

namespace orv {

std::string ErrnoText(int err);

}  // namespace orv
