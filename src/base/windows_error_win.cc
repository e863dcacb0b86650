#include <windows.h>

#include "base/wide.h"
#include "base/windows_error.h"

namespace orv {

Error WindowsError(unsigned long code, std::string_view prefix) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string detail;
  if (n > 0 && text) {
    detail = Narrow(std::wstring_view(text, n));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r' || detail.back() == ' ')) detail.pop_back();
  } else {
    detail = "Windows error " + std::to_string(code);
  }
  if (text) LocalFree(text);
  std::string msg(prefix);
  if (!msg.empty()) msg += ": ";
  msg += detail;
  return Error::WithCode(std::move(msg), static_cast<int>(code));
}

Error LastWindowsError(std::string_view prefix) { return WindowsError(GetLastError(), prefix); }

}  // namespace orv
