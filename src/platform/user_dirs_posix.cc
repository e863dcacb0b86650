#include "platform/user_dirs.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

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

namespace {

// A folder named in user-dirs.dirs (XDG_DESKTOP_DIR="$HOME/Desktop"), else
// $HOME/<fallback>.
std::string xdgUserDir(const std::string& home, const std::string& key, const std::string& fallback) {
  if (auto config = UserConfigDir()) {
    std::ifstream in(*config + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key + "=\"", 0) != 0 || line.back() != '"') continue;
      std::string v = line.substr(key.size() + 2, line.size() - key.size() - 3);
      if (v.rfind("$HOME", 0) == 0) return home + v.substr(5);
      if (!v.empty() && v[0] == '/') return v;
    }
  }
  return home + "/" + fallback;
}

}  // namespace

Result<std::string> UserVisibleDir() {
  std::string home = UserHomeDir();
  if (home.empty()) return Error::New("$HOME is not defined");
  for (const std::string& dir :
       {xdgUserDir(home, "XDG_DESKTOP_DIR", "Desktop"), xdgUserDir(home, "XDG_DOWNLOAD_DIR", "Downloads"), home}) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return dir;
  }
  return Error::New("home folder " + home + " does not exist");
}

std::string UserHomeDir() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

std::string UserLoginName() {
  for (const char* name : {"USER", "LOGNAME"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return "";
}

}  // namespace orv::platform
