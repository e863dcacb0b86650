#include "ipc/line_reader.h"

#include <cstring>
#include <memory>

namespace orv::ipc {

Result<std::string> ReadLine(platform::PipeConn& conn, std::size_t fill) {
  // Left uninitialised: a large fill costs address space, not touched memory,
  // for the short lines that are the common case.
  std::unique_ptr<char[]> buf(new char[fill]);
  std::string line;
  for (;;) {
    auto n = conn.Read(buf.get(), fill);
    if (!n) return n.error();
    const char* lf = static_cast<const char*>(std::memchr(buf.get(), '\n', *n));
    std::size_t take = lf ? static_cast<std::size_t>(lf - buf.get()) + 1 : *n;
    line.append(buf.get(), take);
    if (lf) return line;
  }
}

}  // namespace orv::ipc
