// DPAPI for the current user: no description, entropy or prompt, and never any UI
// (the app may run with no one at the screen). Without CRYPTPROTECT_LOCAL_MACHINE a
// blob opens only for the user who made it, on the machine where it was made.
#include <windows.h>
#include <dpapi.h>

#include <limits>

#include "base/wide.h"
#include "base/windows_error.h"
#include "platform/data_protection.h"

namespace orv::platform {
namespace {

enum class Direction { kProtect, kUnprotect };

Result<std::string> transform(std::string_view in, Direction direction) {
  // Empty input never reaches the system: an empty account.dat reads as invalid.
  if (in.empty()) return WindowsError(ERROR_INVALID_DATA);
  if (in.size() > std::numeric_limits<DWORD>::max()) return WindowsError(ERROR_INVALID_DATA);
  DATA_BLOB input{static_cast<DWORD>(in.size()),
                  reinterpret_cast<BYTE*>(const_cast<char*>(in.data()))};
  DATA_BLOB output{};
  BOOL ok = direction == Direction::kProtect
                ? ::CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr,
                                     CRYPTPROTECT_UI_FORBIDDEN, &output)
                : ::CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr,
                                       CRYPTPROTECT_UI_FORBIDDEN, &output);
  if (!ok) {
    return WindowsError(::GetLastError(),
                        direction == Direction::kProtect ? "CryptProtectData" : "CryptUnprotectData");
  }
  std::string out(reinterpret_cast<const char*>(output.pbData), output.cbData);
  ::LocalFree(output.pbData);
  return out;
}

}  // namespace

Result<std::string> ProtectData(std::string_view plain) { return transform(plain, Direction::kProtect); }

Result<std::string> UnprotectData(std::string_view blob) { return transform(blob, Direction::kUnprotect); }

}  // namespace orv::platform
