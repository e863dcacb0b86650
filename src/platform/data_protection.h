// Protection of small secrets for the current user of this machine (DPAPI's
// CryptProtectData on Windows). A protected blob opens only for the same user on
// the same machine; its layout belongs to the backend and is opaque to callers.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::platform {

// The system code of the "data is invalid" error (ERROR_INVALID_DATA), returned
// for empty input before the system is asked anything.
inline constexpr int kErrorInvalidData = 13;

Result<std::string> ProtectData(std::string_view plain);
Result<std::string> UnprotectData(std::string_view blob);

}  // namespace orv::platform
