// The window shell for this system, whichever way it is made: here the GTK shell,
// loaded from its module beside the executable only now, so a headless run never
// maps GTK or WebKit. A Windows build makes its shell directly.
#pragma once

#include <memory>

#include "app/shell.h"

namespace orv::shell {

// Fails when the shell cannot be had (module missing, unloadable or of another
// interface version) or no display can be opened; the error says which.
Result<std::unique_ptr<app::Shell>> NewWindowShell(app::ShellOptions options);

}  // namespace orv::shell
