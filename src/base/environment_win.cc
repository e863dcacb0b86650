#include <cstdlib>

#include "base/environment.h"

namespace orv {

Error SetEnv(const std::string& name, const std::string& value) {
  if (int err = _putenv_s(name.c_str(), value.c_str()); err != 0) return ErrnoError(err, "set " + name);
  return {};
}

Error UnsetEnv(const std::string& name) {
  // The C runtime removes a variable set to the empty string.
  if (int err = _putenv_s(name.c_str(), ""); err != 0) return ErrnoError(err, "unset " + name);
  return {};
}

}  // namespace orv
