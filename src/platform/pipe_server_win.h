// Who serves a named pipe: its process and whether it is the system account.
// Windows builds only.
#pragma once

#include <windows.h>

#include "platform/pipe.h"

namespace orv::platform {

// The server's process id from the system, and whether its token's user is
// LocalSystem. A user without the right to read the token of a LocalSystem
// process (the usual case for the app) learns it from the service manager: the
// server must be the running process of our service, which is set up to run as
// LocalSystem.
Result<PipeServer> NamedPipeServer(HANDLE pipe);

}  // namespace orv::platform
