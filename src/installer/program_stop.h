// Ending the processes that run one of our programs, so the installer can
// replace or remove its file. Windows only.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace orv::installer {

// Ends every process, in any session, whose program is the file at `path` (the
// same file, however the path is spelt). Each first gets `grace` to end on its
// own (the app quits by itself after starting an update), then is terminated
// and awaited. Returns how many were running; none when the file does not
// exist. Fails when one of them cannot be ended.
Result<int> StopProgram(const std::string& path, std::chrono::milliseconds grace);

}  // namespace orv::installer
