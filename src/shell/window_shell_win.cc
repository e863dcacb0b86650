// No window on Windows yet: the app runs with --headless, and asking for a window
// says so instead of failing somewhere deeper.
#include "shell/window_shell.h"

namespace orv::shell {

Result<std::unique_ptr<app::Shell>> NewWindowShell(app::ShellOptions) {
  return Error::New("此版本在 Windows 上还没有窗口界面，请以 --headless 运行");
}

}  // namespace orv::shell
