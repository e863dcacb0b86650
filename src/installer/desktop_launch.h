// Starting a program as the user of the desktop from an elevated process: the
// installer runs with administrator rights, the app must not. Windows only.
#pragma once

#include <string>

#include "base/error.h"

namespace orv::installer {

// Starts `path` without arguments, in its own folder, with the token of the
// process that owns the desktop's shell window (the user's Explorer): the user
// who is logged on, unelevated, with that user's environment. Fails when there
// is no shell window (no desktop, or Explorer not running) or the start fails;
// nothing is started elevated instead.
Error LaunchAsDesktopUser(const std::string& path);

// The same with the token of the process `process_id`: its user, its rights and
// that user's own environment (not this process's).
Error LaunchAsUserOf(unsigned long process_id, const std::string& path);

}  // namespace orv::installer
