// MachineGuid from the 64-bit view of the registry, whichever view this process
// would see by default.
#include <windows.h>

#include "base/wide.h"
#include "platform/machine_key.h"

namespace orv::platform {

std::string MachineKey(const std::string&) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
    return "";
  }
  wchar_t value[128] = {};
  DWORD type = 0;
  DWORD size = sizeof(value) - sizeof(wchar_t);  // room for a terminator the value may lack
  LSTATUS rc = ::RegQueryValueExW(key, L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return "";
  std::wstring_view text(value, size / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
  return MachineKeyFromText(Narrow(text));
}

}  // namespace orv::platform
