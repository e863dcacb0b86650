// The module's full path and LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR: the module comes
// from the executable's folder only, and what it needs from that folder or System32,
// never from the current folder or PATH.
#include <windows.h>

#include "base/wide.h"
#include "base/windows_error.h"
#include "platform/module_loader.h"

namespace orv::platform {
namespace {

Result<std::wstring> executableFolder() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return WindowsError(::GetLastError(), "GetModuleFileNameW");
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);  // truncated
  }
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

}  // namespace

std::string ModuleFileName(std::string_view name) { return std::string(name) + ".dll"; }

Result<void*> LoadModuleSymbol(std::string_view name, const char* symbol) {
  auto folder = executableFolder();
  if (!folder) return folder.error();
  const std::wstring path = *folder + Widen(ModuleFileName(name));
  HMODULE module =
      ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return WindowsError(::GetLastError(), "LoadLibraryExW " + Narrow(path));
  FARPROC address = ::GetProcAddress(module, symbol);
  if (address == nullptr) {
    Error err = WindowsError(::GetLastError(), std::string("GetProcAddress ") + symbol);
    ::FreeLibrary(module);
    return err;
  }
  return reinterpret_cast<void*>(address);
}

}  // namespace orv::platform
