// Stands in for the installed app in the installer helper's tests.
//   orvanta_idle_child wait MS   stays MS milliseconds, then ends with status 0
//   orvanta_idle_child [ARGS...] (as the installer starts the app, or runs
//                                WebView2's bootstrapper) writes launched.txt
//                                beside itself, or the file ORVANTA_TEST_REPORT
//                                names: its working folder, its number of
//                                arguments, ORVANTA_TEST_MARK, then each argument
#include <windows.h>

#include <cwchar>
#include <fstream>
#include <string>

namespace {

std::string utf8(const std::wstring& text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wcscmp(argv[1], L"wait") == 0) {
    Sleep(static_cast<DWORD>(_wtoi(argv[2])));
    return 0;
  }
  wchar_t cwd[MAX_PATH];
  DWORD cwd_n = GetCurrentDirectoryW(MAX_PATH, cwd);
  wchar_t mark[256];
  DWORD mark_n = GetEnvironmentVariableW(L"ORVANTA_TEST_MARK", mark, 256);
  wchar_t exe[MAX_PATH];
  DWORD exe_n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring report(exe, exe_n);
  report.resize(report.find_last_of(L'\\') + 1);
  report += L"launched.txt";
  wchar_t named[MAX_PATH];
  DWORD named_n = GetEnvironmentVariableW(L"ORVANTA_TEST_REPORT", named, MAX_PATH);
  if (named_n > 0 && named_n < MAX_PATH) report.assign(named, named_n);
  // Written under another name and renamed, so the test never reads half a file.
  std::wstring partial = report + L".tmp";
  {
    std::ofstream out(partial.c_str(), std::ios::binary);
    out << utf8(std::wstring(cwd, cwd_n)) << '\n'
        << (argc - 1) << '\n'
        << (mark_n > 0 ? utf8(std::wstring(mark, mark_n)) : std::string("(none)")) << '\n';
    for (int i = 1; i < argc; ++i) out << utf8(argv[i]) << '\n';
  }
  return MoveFileExW(partial.c_str(), report.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
