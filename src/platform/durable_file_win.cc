// `mode` has no meaning on Windows: a new file takes its access from its folder.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <thread>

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

namespace {

// Another process holding either file open without delete sharing (an antivirus
// scanner, the search indexer, a backup tool) makes the move fail for as long as
// it holds it, usually milliseconds. Replacing a file so held reads as access
// denied, the source so held as a sharing violation.
bool heldByAnother(DWORD err) {
  return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION || err == ERROR_ACCESS_DENIED;
}

// About two seconds in all, from 10 ms doubling to 250 ms between tries.
constexpr int kMoveTries = 12;

}  // namespace

// Write-through: the rename is on the disk when this returns. Retried while
// another process briefly holds a file, so a save is not lost to a scanner.
Error RenameReplacing(const std::string& from, const std::string& to) {
  const std::wstring src = Widen(from), dst = Widen(to);
  auto pause = std::chrono::milliseconds(10);
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(src.c_str(), dst.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    DWORD err = GetLastError();
    if (!heldByAnother(err) || attempt == kMoveTries) return WindowsError(err, "rename " + from + " " + to);
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(250));
  }
}

}  // namespace orv::platform
