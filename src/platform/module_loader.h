// Parts of the program that ship as loadable modules beside the executable, loaded
// only when wanted (the window shell and its toolkit, which a headless run must not
// carry). POSIX backend: dlopen of NAME.so; a Windows build links its shell in.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::platform {

// The file name of module `name` on this system ("name.so").
std::string ModuleFileName(std::string_view name);

// Loads module `name` from the executable's own folder (never from the current
// folder or a path the environment names) and returns the address of its exported
// `symbol`. The module stays loaded until the process ends, since objects it made
// may live that long. The error carries the system's reason.
Result<void*> LoadModuleSymbol(std::string_view name, const char* symbol);

}  // namespace orv::platform
