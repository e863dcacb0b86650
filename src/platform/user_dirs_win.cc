// The variables are read as UTF-16 so a user name outside the ANSI code page
// survives into the UTF-8 paths the program uses.
#include <windows.h>
// Defines the known folders' ids here rather than taking them from libuuid.
#include <initguid.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "base/wide.h"
#include "base/windows_error.h"
#include "platform/user_dirs.h"

namespace orv::platform {
namespace {

std::wstring environmentValue(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

// "C:\..." or "\\server\...": anything else would land under the current folder.
bool isAbsolute(std::wstring_view path) {
  return (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) ||
         (path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\');
}

}  // namespace

std::string UserLocalDataDir() { return Narrow(environmentValue(L"LOCALAPPDATA")); }

Result<std::string> UserConfigDir() {
  std::wstring roaming = environmentValue(L"APPDATA");
  if (!roaming.empty()) {
    if (!isAbsolute(roaming)) return Error::New("path in %APPDATA% is relative");
    return Narrow(roaming);
  }
  // A process started with a bare environment still belongs to a user whose
  // profile the shell knows.
  wchar_t* path = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &path);
  std::string dir = SUCCEEDED(hr) ? Narrow(path) : "";
  ::CoTaskMemFree(path);
  if (!SUCCEEDED(hr)) return WindowsError(static_cast<unsigned long>(hr), "%APPDATA% is not defined");
  return dir;
}

Result<std::string> UserVisibleDir() {
  for (const KNOWNFOLDERID* id : {&FOLDERID_Desktop, &FOLDERID_Downloads, &FOLDERID_Profile}) {
    wchar_t* path = nullptr;
    HRESULT hr = ::SHGetKnownFolderPath(*id, KF_FLAG_DEFAULT, nullptr, &path);
    std::wstring dir = SUCCEEDED(hr) ? std::wstring(path) : L"";
    ::CoTaskMemFree(path);
    DWORD attrs = dir.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(dir.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return Narrow(dir);
  }
  return Error::New("neither the desktop nor the downloads folder exists");
}

std::string UserHomeDir() { return Narrow(environmentValue(L"USERPROFILE")); }

std::string UserLoginName() { return Narrow(environmentValue(L"USERNAME")); }

}  // namespace orv::platform
