// The entry of the orvanta-shell-gtk module: the GTK shell behind the plain Shell
// interface. The only symbol the module exports.
#include "shell/gtk/shell_gtk.h"
#include "shell/core/shell_module.h"

namespace {

orv::Result<std::unique_ptr<orv::app::Shell>> newShell(orv::app::ShellOptions options) {
  auto shell = orv::shell::NewGtkShell(std::move(options));
  if (!shell) return shell.error();
  return std::unique_ptr<orv::app::Shell>(std::move(*shell));
}

constexpr orv::shell::ShellModule kModule{orv::shell::kShellModuleInterface, newShell};

}  // namespace

extern "C" __attribute__((visibility("default"))) const orv::shell::ShellModule* orv_shell_module() {
  return &kModule;
}
