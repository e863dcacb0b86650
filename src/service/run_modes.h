// The service's two ways of running: under the service manager, and in a console
// for diagnosis. Each returns the process's exit status.
#pragma once

#include <string>

namespace orv::service {

// No command word: logs to the file only and runs as the service "Orvanta".
// Not started by the service manager: logs "服务退出：…" and returns 0.
int runService(const std::string& programDir);

// "debug": logs to the console and the file, serves until Ctrl+C.
int runDebug(const std::string& programDir);

}  // namespace orv::service
