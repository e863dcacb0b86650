// Starting the downloaded installer: silent switch "/S", its own folder as working
// directory, detached from the app (which quits soon after so the installer can
// replace it). POSIX backend: posix_spawn; Windows backend: the shell's "open" verb.
#pragma once

#include <string>

#include "base/error.h"

namespace orv::platform {

enum class LaunchOutcome {
  kStarted,
  kDeclined,  // the user refused the elevation the installer asked for
  kFailed,    // the system would not start it
};

struct LaunchResult {
  LaunchOutcome outcome = LaunchOutcome::kFailed;
  Error detail;  // the system's reason when not started
};

// Starts `path` with the single argument "/S" and does not wait for it.
LaunchResult LaunchInstaller(const std::string& path);

}  // namespace orv::platform
