// The machine's stable identifier (MachineGuid on Windows, /etc/machine-id on POSIX).
#pragma once

#include <string>

namespace orv::platform {

// Where the POSIX backend reads the identifier; tests pass a file of their own.
inline constexpr const char* kMachineIdPath = "/etc/machine-id";

// The identifier as 32 hex digits without "-", or "" on any failure
// (missing or unreadable source, or content of another shape). `source` names the
// file to read on POSIX; the Windows backend ignores it and reads the registry.
std::string MachineKey(const std::string& source = kMachineIdPath);

}  // namespace orv::platform
