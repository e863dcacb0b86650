// Names that keep concurrent test processes apart (one Wine prefix serves every
// test run on the machine), and small helpers of the Windows tests.
#pragma once

#include <windows.h>

#include <random>
#include <string>

#include "base/wide.h"

namespace orv::test {

// "OrvantaTest-<what>-<pid>-<counter>".
// Process ids come back soon (ctest runs each case in a process of its own),
// and a service whose deletion is still pending keeps its name a while, so the
// name also carries a random part.
inline std::string UniqueName(const std::string& what) {
  static int counter = 0;
  static const unsigned salt = std::random_device{}();
  return "OrvantaTest-" + what + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(salt) + "-" +
         std::to_string(++counter);
}

inline std::string UniquePipePath(const std::string& what) { return "\\\\.\\pipe\\" + UniqueName(what); }

// Wine's ntdll exports wine_get_version; Windows' does not.
inline bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The folder of the running test program.
inline std::string ProgramFolder() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring path(buf, n);
  return orv::Narrow(path.substr(0, path.find_last_of(L"\\/")));
}

}  // namespace orv::test
