#include "platform/user_dirs.h"

#include <cstdlib>

namespace orv::platform {

std::string UserLocalDataDir() {
  const char* local = std::getenv("LOCALAPPDATA");
  return local != nullptr ? local : "";
}

Result<std::string> UserConfigDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    if (xdg[0] != '/') return Error::New("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return std::string(home) + "/.config";
}

}  // namespace orv::platform
