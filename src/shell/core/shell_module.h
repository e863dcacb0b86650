// The contract between the app and the window shell module (orvanta-shell-gtk): the
// module exports one C function, kShellModuleEntry, returning a ShellModule. The
// app reads interface_version first and uses nothing else of a module built for
// another version, since the C++ types below would not match.
#pragma once

#include <cstdint>
#include <memory>

#include "app/shell.h"

namespace orv::shell {

inline constexpr const char* kShellModuleName = "orvanta-shell-gtk";
inline constexpr const char* kShellModuleEntry = "orv_shell_module";
// Raise whenever ShellModule, app::Shell, app::ShellOptions or the types they carry
// change shape.
inline constexpr std::uint32_t kShellModuleInterface = 2;

struct ShellModule {
  std::uint32_t interface_version;  // kShellModuleInterface of the module's build
  // As NewGtkShell: fails when no display can be opened.
  Result<std::unique_ptr<app::Shell>> (*new_shell)(app::ShellOptions options);
};

extern "C" {
using ShellModuleEntry = const ShellModule* (*)();
}

}  // namespace orv::shell
