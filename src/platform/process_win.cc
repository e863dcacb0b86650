#include <windows.h>

#include "platform/process.h"
#include "base/wide.h"
#include "base/windows_error.h"

namespace orv::platform {

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return LastWindowsError("executable path");
    // A full buffer means the path was cut short: try again with more room.
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace orv::platform
