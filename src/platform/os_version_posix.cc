#include <sys/utsname.h>

#include <fstream>
#include <string>

#include "platform/os_version.h"

namespace orv::platform {
namespace {

// PRETTY_NAME of os-release(5), its quotes removed.
std::string prettyName() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      std::string v = line.substr(12);
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return "";
}

}  // namespace

std::string OsDescription() {
  std::string out = prettyName();
  utsname u{};
  if (::uname(&u) == 0) {
    out += (out.empty() ? "" : ", ") + std::string(u.sysname) + " " + u.release + " " + u.machine;
  }
  return out.empty() ? "unknown" : out;
}

}  // namespace orv::platform
