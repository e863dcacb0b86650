// The window on Windows: WebView2 for the page, Win32 for the rest.
#include "shell/win/window_shell_win.h"

#include <objbase.h>

#include "base/windows_error.h"
#include "build_settings.h"
#include "shell/core/page_host.h"
#include "shell/win/webview2_win.h"
#include "shell/window_shell.h"

namespace orv::shell {

Result<std::unique_ptr<WindowShell>> NewWin32Shell(app::ShellOptions options, WebViewFactory make_web_view) {
  // Set once the shell exists; the page's links open through it.
  auto shell_slot = std::make_shared<WindowShell*>(nullptr);
  DesktopParts parts;
  parts.on_toggle = options.on_toggle;
  parts.on_quit = options.on_quit;
  parts.on_report = options.on_report;
  parts.make_web_view = std::move(make_web_view);
  parts.page_events = [serve = options.serve, shell_slot](PostToUi post) {
    return PageEvents({serve, std::move(post), [shell_slot](const std::string& url) {
                         return *shell_slot != nullptr ? (*shell_slot)->OpenURL(url) : Error::New("窗口尚未就绪");
                       }});
  };
  auto desktop = Win32Desktop::Create(std::move(parts));
  if (!desktop) return desktop.error();
  auto shell = std::make_unique<WindowShell>(std::move(*desktop));
  *shell_slot = shell.get();
  return shell;
}

Result<std::unique_ptr<app::Shell>> NewWindowShell(app::ShellOptions options) {
  // WebView2's objects live in a single-threaded apartment: this thread's, which
  // runs the loop.
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) return Error::New("无法为窗口初始化 COM：" + WindowsError(com).message());
  auto loader = LoadWebView2Loader();
  if (!loader) return loader.error();
  WebView2Options webview;
  webview.create_environment = *loader;
  webview.user_data_dir = options.webview_dir;
  webview.dev_tools = settings::kDevOverrides;
  auto shell = NewWin32Shell(std::move(options), WebView2Factory(std::move(webview)));
  if (!shell) return shell.error();
  return std::unique_ptr<app::Shell>(std::move(*shell));
}

}  // namespace orv::shell
