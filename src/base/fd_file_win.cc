#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/fd_file.h"
#include "base/wide.h"

namespace orv {

Result<int> OpenAppendFd(const std::string& path, unsigned mode, bool truncate) {
  // Windows has no permission bits: the folder's access list governs the file.
  int flags = _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT | (truncate ? _O_TRUNC : 0);
  int fd = _wopen(Widen(path).c_str(), flags, _S_IREAD | _S_IWRITE);
  if (fd < 0) return ErrnoError(errno, "open " + path);
  return fd;
}

bool WriteAllFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
    int n = _write(fd, bytes.data(), static_cast<unsigned>(chunk));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool CloseFd(int fd) { return _close(fd) == 0; }

std::optional<std::uint64_t> FileSizeOf(const std::string& path) {
  struct _stat64 st {};
  if (_wstat64(Widen(path).c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

}  // namespace orv
