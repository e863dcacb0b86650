// The app's log file: "app.log" in the data folder, owner-only.
#pragma once

#include <string>

#include "base/error.h"

namespace orv::app {

inline constexpr const char* kAppLogFile = "app.log";

// Points the process's line logger at app.log in `data_dir` (emptied first when it
// is over 1 MiB, appended to otherwise). On failure the logger keeps writing to
// standard error and the error is returned for the caller to ignore.
Error setupLog(const std::string& data_dir);

}  // namespace orv::app
