#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/matching/regular_file.h"

namespace orv::engine {

Result<std::string> ReadRegularFile(const Context& ctx, const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; O_NOFOLLOW: the last
  // component may not point elsewhere.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ErrnoError(errno, "open " + path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoError(errno, "stat " + path);
  if (!S_ISREG(st.st_mode)) return Error::New(path + " is not a regular file");
  if (static_cast<std::size_t>(st.st_size) > maxBytes) {
    return Error::New(path + " is larger than " + std::to_string(maxBytes) + " bytes");
  }
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  for (;;) {
    if (Error e = ctx.Err()) return e;
    // One byte of room past the limit tells a file that grew since fstat.
    if (have == out.size()) out.resize(std::min(maxBytes + 1, out.size() + (1 << 16)));
    if (have == out.size()) break;
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno, "read " + path);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > maxBytes) return Error::New(path + " is larger than " + std::to_string(maxBytes) + " bytes");
  out.resize(have);
  return out;
}

}  // namespace orv::engine
