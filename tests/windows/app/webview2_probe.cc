// Makes the window shell as app.exe does (NewWindowShell, which loads
// WebView2Loader.dll) and writes the outcome to the file named by the first
// argument: the creation's error, or "made" and then the page's fate ("page
// ready" or "page failed: TEXT") once the web view was made or failed. The
// second argument is the web view's data folder. The tests run copies of it from
// folders of their choosing. Exit status 0 when the shell was made, 3 otherwise.
// With the stand-in loader it then ends the shell, lets the router answer
// /api/slow (held until then), waits for the fake runtime's objects to be
// released and writes "live objects: N".
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "base/wide.h"
#include "shell/win/desktop_win.h"
#include "shell/window_shell.h"
#include "shell/core/window_shell_core.h"

namespace {

std::string result_file;

void report(const std::string& text) {
  if (FILE* f = _wfopen(orv::Widen(result_file).c_str(), L"ab")) {
    std::fputs((text + "\n").c_str(), f);
    std::fclose(f);
  }
}

orv::shell::WindowShell* shell = nullptr;
// Set once the shell is gone: the router's answer to /api/slow waits for it.
HANDLE shell_gone = nullptr;

template <class Fn>
Fn standinExport(const char* name) {
  HMODULE loader = GetModuleHandleW(L"WebView2Loader.dll");
  return loader != nullptr ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(loader, name))) : nullptr;
}

// The stand-in loader's "fake" runtime says when its page has done everything.
bool standinFinished() {
  auto finished = standinExport<BOOL(WINAPI*)()>("StandinFinished");
  return finished == nullptr || finished();
}

// The page gives no event of its own to the probe: looked at until it has an
// outcome (the test bounds the probe's run).
void CALLBACK lookAtPage(HWND, UINT, UINT_PTR timer, DWORD) {
  auto& desktop = dynamic_cast<orv::shell::Win32Desktop&>(shell->desktop());
  if (desktop.has_page()) {
    if (!standinFinished()) return;
    report("page ready");
  } else if (!desktop.page_error().empty()) {
    report("page failed: " + desktop.page_error());
  } else {
    return;
  }
  KillTimer(nullptr, timer);
  shell->Quit();
}

}  // namespace

int main() {
  // The arguments as UTF-16: the narrow ones are in the ANSI code page.
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 3) return 2;
  result_file = orv::Narrow(argv[1]);
  orv::app::ShellOptions options;
  options.instance_id = "net.orvanta.test.probe";
  options.webview_dir = orv::Narrow(argv[2]);
  // Echoes what reached the router.
  shell_gone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  options.serve = [](orv::app::WebRequest req) {
    if (req.path == "/api/slow") WaitForSingleObject(shell_gone, 20000);
    orv::app::WebResponse res;
    res.SetHeader("X-Echo", std::string(req.Header("Content-Type")));
    res.body = req.method + " " + req.path + "?" + req.query + " " + req.body;
    return res;
  };
  auto made = orv::shell::NewWindowShell(options);
  if (!made) {
    report(made.error().message());
    return 3;
  }
  report("made");
  shell = dynamic_cast<orv::shell::WindowShell*>(made->get());
  SetTimer(nullptr, 0, 10, lookAtPage);
  (*made)->Run();
  made->reset();  // as app.exe ends it
  SetEvent(shell_gone);
  if (auto live = standinExport<int(WINAPI*)()>("StandinLiveObjects")) {
    // The last of them may go with a router thread's late answer.
    int left = live();
    for (int i = 0; i < 500 && left > 0; ++i, left = live()) Sleep(10);
    report("live objects: " + std::to_string(left));
  }
  return 0;
}
