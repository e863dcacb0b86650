#include "platform/make_dirs.h"

#include <sys/stat.h>

#include <cerrno>

namespace orv::platform {

Error MakeDirs(const std::string& path, unsigned mode) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), mode) == 0 || errno == EEXIST) continue;
    return ErrnoError(errno, "mkdir " + part);
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return ErrnoError(errno, "mkdir " + path);
  if (!S_ISDIR(st.st_mode)) return ErrnoError(ENOTDIR, "mkdir " + path);
  return {};
}

}  // namespace orv::platform
