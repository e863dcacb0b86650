#include "base/utf8_path.h"

#include <cerrno>
#include <fstream>
#include <sstream>

namespace orv {

Result<std::string> ReadWholeFile(const std::string& path) {
  errno = 0;
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  if (!in) return ErrnoError(errno != 0 ? errno : ENOENT, "open " + path);
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) return Error::New("read " + path + ": input/output error");
  return data.str();
}

}  // namespace orv
