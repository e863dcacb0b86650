// Errors of the Windows API as values: the system's message text, and the code
// (GetLastError's, or an HRESULT) kept for Error::code() comparisons.
#pragma once

#include <string_view>

#include "base/error.h"

namespace orv {

// "prefix: The system cannot find the file specified." with code() == `code`.
Error WindowsError(unsigned long code, std::string_view prefix = {});
// WindowsError(GetLastError(), prefix).
Error LastWindowsError(std::string_view prefix = {});

}  // namespace orv
