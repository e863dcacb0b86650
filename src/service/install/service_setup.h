// Registering the service with the service manager and taking it away again.
#pragma once

#include <string>

#include "base/error.h"
#include "service/install/system_access.h"

namespace orv::service {

// Registers (or updates) the service "Orvanta" for `program_path`, secures it so
// ordinary users may start but not stop, change or delete it, sets its restarts
// after failures, and starts it unless it already runs.
Error install(SystemAccess& sys, const std::string& program_path);

// Connects to the service manager; a failure says administrator rights are needed.
Result<std::unique_ptr<platform::ServiceManager>> connectManager(SystemAccess& sys);

// Sends Stop to a service that is not stopped and waits up to 20 seconds for it
// to report stopped. True once it has; false when it is still running after the
// wait or its state cannot be read.
bool stopAndWait(SystemAccess& sys, platform::Service& service);

// Stops (waiting up to 20 seconds) and deletes the service, then cleans the
// system with cleanupSystem. A service that is not installed is no error and
// leaves the system untouched.
Error uninstall(SystemAccess& sys);

// Prints a present error as a log line; the exit status for it (1, or 0 when
// there is no error).
int must(const Error& err);

}  // namespace orv::service
