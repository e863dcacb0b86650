// The page's web view on Windows: Microsoft Edge WebView2, through the loader
// library shipped beside the program (WebView2Loader.dll) and the COM interfaces
// of webview2_abi_win.h. Every request of the page reaches us through
// WebResourceRequested (a filter on every URI), so the page's origin needs no
// network and nothing else is fetched.
#pragma once

#include <string>

#include "shell/win/desktop_win.h"
#include "shell/win/webview2_abi_win.h"

namespace orv::shell {

// Loads WebView2Loader.dll from the program's own folder (never the current
// folder or PATH); the error names the file and says to reinstall.
Result<wv2::CreateEnvironmentWithOptionsFn> LoadWebView2Loader();

struct WebView2Options {
  wv2::CreateEnvironmentWithOptionsFn create_environment = nullptr;
  std::string user_data_dir;  // the web view's profile, cache and logs
  // Developer tools and the default context menu (dev builds only).
  bool dev_tools = false;
};

WebViewFactory WebView2Factory(WebView2Options options);

// The user's text for a failure of the runtime (`step` says what failed).
Error WebView2Error(HRESULT hr, const char* step);

}  // namespace orv::shell
