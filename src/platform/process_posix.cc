#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/process.h"

namespace orv::platform {

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return ErrnoError(errno, "readlink /proc/self/exe");
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace orv::platform
