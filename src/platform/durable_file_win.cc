// `mode` has no meaning on Windows: a new file takes its access from its folder.
#include <windows.h>

#include <algorithm>

#include "platform/durable_file.h"
#include "base/wide.h"
#include "base/windows_error.h"
#include "platform/win_handle.h"

namespace orv::platform {

Error WriteFileSynced(const std::string& path, std::string_view data, unsigned) {
  WinHandle f(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                          nullptr));
  if (!f) return LastWindowsError("open " + path);
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(f.get(), data.data(), chunk, &written, nullptr)) return LastWindowsError("write " + path);
    data.remove_prefix(written);
  }
  if (!FlushFileBuffers(f.get())) return LastWindowsError("sync " + path);
  return {};
}

// Write-through: the rename is on the disk when this returns.
Error RenameReplacing(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return LastWindowsError("rename " + from + " " + to);
  }
  return {};
}

}  // namespace orv::platform
