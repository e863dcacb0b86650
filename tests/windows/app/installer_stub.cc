// Stands in for the installer: records its arguments and working folder in
// "started.txt" in that folder, one per line, then signals the event named by
// ORVANTA_STUB_EVENT so the test need not poll.
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/wide.h"

int wmain(int argc, wchar_t** argv) {
  wchar_t cwd[MAX_PATH];
  DWORD n = ::GetCurrentDirectoryW(MAX_PATH, cwd);
  std::string text = "cwd=" + orv::Narrow(std::wstring_view(cwd, n)) + "\n";
  for (int i = 1; i < argc; ++i) text += "arg=" + orv::Narrow(argv[i]) + "\n";
  if (FILE* f = _wfopen(L"started.txt", L"wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  wchar_t event_name[256];
  if (::GetEnvironmentVariableW(L"ORVANTA_STUB_EVENT", event_name, 256) > 0) {
    if (HANDLE e = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, event_name)) {
      ::SetEvent(e);
      ::CloseHandle(e);
    }
  }
  return 0;
}
