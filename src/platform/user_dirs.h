// Per-user folders of the operating system.
#pragma once

#include <string>

#include "base/error.h"

namespace orv::platform {

// The value of LOCALAPPDATA (the user's local, not roaming, application data on
// Windows), or "" when it is unset or empty.
std::string UserLocalDataDir();

// The user's configuration folder (the roaming application data folder on Windows:
// APPDATA, else the shell's known folder; XDG_CONFIG_HOME, else ~/.config on POSIX).
// Fails when none is defined or the variable is relative.
Result<std::string> UserConfigDir();

// Where a file meant for the user goes so that they find it: the desktop, else
// the downloads folder, else the home folder; the first that exists.
Result<std::string> UserVisibleDir();

// The user's home folder and login name ("" when unknown), for keeping them
// out of text the user sends to others.
std::string UserHomeDir();
std::string UserLoginName();

}  // namespace orv::platform
