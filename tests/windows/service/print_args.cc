// Test child of RunCommand: writes its arguments after the program name as
// the C runtime split them, in UTF-8, each followed by a NUL byte, and ends
// with the exit status given by ORVANTA_TEST_EXIT (0 when unset).
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  for (int i = 1; i < argc; ++i) {
    std::wstring arg = argv[i];
    int n = WideCharToMultiByte(CP_UTF8, 0, arg.data(), static_cast<int>(arg.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, arg.data(), static_cast<int>(arg.size()), out.data(), n, nullptr, nullptr);
    std::fwrite(out.data(), 1, out.size() + 1, stdout);  // with its NUL
  }
  const wchar_t* code = _wgetenv(L"ORVANTA_TEST_EXIT");
  return code ? _wtoi(code) : 0;
}
