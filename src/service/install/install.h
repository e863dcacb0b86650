// The service program's "install" and "uninstall" command words. Each runs its
// operation on the real system and returns the process exit status (0, or 1
// after printing the error). Their lines go to standard error; no log file.
#pragma once

namespace orv::service {

int RunInstall();
int RunUninstall();

}  // namespace orv::service
