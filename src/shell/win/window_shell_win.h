// The Windows window shell: the Win32 desktop (desktop_win.h) with the page in a
// web view, behind app::Shell. NewWindowShell (window_shell.h) makes it with
// WebView2; tests make it with a web view of their own, since Wine has none.
#pragma once

#include <memory>

#include "app/shell.h"
#include "shell/win/desktop_win.h"
#include "shell/core/window_shell_core.h"

namespace orv::shell {

// On the calling thread, which must then call Run. Fails when the window cannot
// be made or `make_web_view` fails at once.
Result<std::unique_ptr<WindowShell>> NewWin32Shell(app::ShellOptions options, WebViewFactory make_web_view);

}  // namespace orv::shell
