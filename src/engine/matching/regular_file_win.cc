#include <windows.h>

#include <algorithm>

#include "base/wide.h"
#include "base/windows_error.h"
#include "engine/matching/regular_file.h"

namespace orv::engine {

Result<std::string> ReadRegularFile(const Context& ctx, const std::string& path, std::size_t maxBytes) {
  // FILE_FLAG_OPEN_REPARSE_POINT: a link (symbolic link or junction) is
  // opened as itself, not followed, and then refused below.
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastWindowsError("open " + path);
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{h};
  // A pipe, console or device in the file's place is not a disk file.
  if (GetFileType(h) != FILE_TYPE_DISK) return Error::New(path + " is not a regular file");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return LastWindowsError("stat " + path);
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) {
    return Error::New(path + " is not a regular file");
  }
  std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > maxBytes) return Error::New(path + " is larger than " + std::to_string(maxBytes) + " bytes");
  std::string out;
  out.resize(static_cast<std::size_t>(size));
  std::size_t have = 0;
  for (;;) {
    if (Error e = ctx.Err()) return e;
    // One byte of room past the limit tells a file that grew since the stat.
    if (have == out.size()) out.resize(std::min(maxBytes + 1, out.size() + (1 << 16)));
    if (have == out.size()) break;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - have, 1u << 30));
    DWORD n = 0;
    if (!ReadFile(h, out.data() + have, want, &n, nullptr)) return LastWindowsError("read " + path);
    if (n == 0) break;
    have += n;
  }
  if (have > maxBytes) return Error::New(path + " is larger than " + std::to_string(maxBytes) + " bytes");
  out.resize(have);
  return out;
}

}  // namespace orv::engine
