// Per-user folders of the operating system.
#pragma once

#include <string>

#include "base/error.h"

namespace orv::platform {

// The user's configuration folder (APPDATA on Windows; XDG_CONFIG_HOME, else
// ~/.config on POSIX). Fails when neither is defined or the variable is relative.
Result<std::string> UserConfigDir();

}  // namespace orv::platform
