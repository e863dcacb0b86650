// The machine's stable identifier (MachineGuid on Windows, /etc/machine-id on POSIX).
#pragma once

#include <string>
#include <string_view>

namespace orv::platform {

// Where the POSIX backend reads the identifier; tests pass a file of their own.
inline constexpr const char* kMachineIdPath = "/etc/machine-id";

// The identifier as 32 hex digits without "-", or "" on any failure
// (missing or unreadable source, or content of another shape). `source` names the
// file to read on POSIX; the Windows backend ignores it and reads the registry.
std::string MachineKey(const std::string& source = kMachineIdPath);

// The identifier in `text` (a GUID with or without "-", trailing white space
// allowed): its 32 hex digits, or "" when the text has another shape.
std::string MachineKeyFromText(std::string_view text);

}  // namespace orv::platform
