// Windows folders take their access from the parent folder; `mode` has no
// meaning here.
#include <windows.h>

#include "platform/make_dirs.h"
#include "base/wide.h"
#include "base/windows_error.h"

namespace orv::platform {

Error MakeDirs(const std::string& path, unsigned) {
  const std::wstring wide = Widen(path);
  // Each prefix in turn; roots and folders that exist fail harmlessly, and
  // only the whole path's outcome counts.
  DWORD lastError = ERROR_SUCCESS;
  for (std::size_t i = 1; i <= wide.size(); ++i) {
    if (i != wide.size() && wide[i] != L'\\' && wide[i] != L'/') continue;
    if (CreateDirectoryW(wide.substr(0, i).c_str(), nullptr)) {
      lastError = ERROR_SUCCESS;
    } else {
      lastError = GetLastError();
    }
  }
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return WindowsError(lastError != ERROR_SUCCESS ? lastError : GetLastError(), "mkdir " + path);
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return WindowsError(ERROR_DIRECTORY, "mkdir " + path);
  return {};
}

}  // namespace orv::platform
