#include <cerrno>
#include <cstdlib>

#include "base/environment.h"

namespace orv {

Error SetEnv(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return ErrnoError(errno, "set " + name);
  return {};
}

Error UnsetEnv(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) return ErrnoError(errno, "unset " + name);
  return {};
}

}  // namespace orv
