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

Result<std::string> ReadFileTail(const std::string& path, std::size_t max) {
  errno = 0;
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  if (!in) return ErrnoError(errno != 0 ? errno : ENOENT, "open " + path);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return Error::New("read " + path + ": input/output error");
  const std::streamoff from = size > static_cast<std::streamoff>(max) ? size - static_cast<std::streamoff>(max) : 0;
  in.seekg(from);
  std::string data(static_cast<std::size_t>(size - from), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return Error::New("read " + path + ": input/output error");
  if (from > 0) {
    std::size_t lf = data.find('\n');
    data.erase(0, lf == std::string::npos ? data.size() : lf + 1);
  }
  return data;
}

}  // namespace orv
