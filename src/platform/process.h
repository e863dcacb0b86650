// Facts about the running process.
#pragma once

#include <string>

#include "base/error.h"

namespace orv::platform {

// Absolute path of the running executable.
Result<std::string> ExecutablePath();

}  // namespace orv::platform
