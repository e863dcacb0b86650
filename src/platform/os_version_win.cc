// RtlGetVersion (ntdll) reports the true version; GetVersionEx answers what the
// program's manifest claims to support.
#include <windows.h>

#include <string>

#include "platform/os_version.h"

namespace orv::platform {

std::string OsDescription() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  std::string out = "Windows";
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto fn = ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                  : nullptr;
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (fn != nullptr && fn(&info) == 0) {
    out += " " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
           std::to_string(info.dwBuildNumber);
  }
  SYSTEM_INFO sys{};
  GetNativeSystemInfo(&sys);
  switch (sys.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: out += " x64"; break;
    case PROCESSOR_ARCHITECTURE_ARM64: out += " arm64"; break;
    case PROCESSOR_ARCHITECTURE_INTEL: out += " x86"; break;
    default: break;
  }
  return out;
}

}  // namespace orv::platform
