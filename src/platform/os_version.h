// The operating system's name and version, for problem reports.
#pragma once

#include <string>

namespace orv::platform {

// "Debian GNU/Linux 12 (bookworm), Linux 6.1.0 x86_64"; "Windows 10.0.19045
// x64". Parts that cannot be read are left out; never empty.
std::string OsDescription();

}  // namespace orv::platform
