// Points the process's line logger at logs/service.log beside the program.
#pragma once

#include <string>

namespace orv::service {

// The log file is emptied first when larger than 1 MiB. toFileOnly (service
// mode): the file alone, and standard error goes to it too. Otherwise (console
// mode): the console first, then the file. If the file cannot be opened the
// logger stays on standard error.
void setupLog(const std::string& programDir, bool toFileOnly);

// <programDir>/logs/service.log
std::string logPath(const std::string& programDir);

}  // namespace orv::service
