// Stands in for wintun.dll in the driver-removal tests: WintunDeleteDriver
// counts its calls, and fails with ERROR_ACCESS_DENIED while the variable
// ORVANTA_TEST_WINTUN_FAIL is set.
#include <windows.h>

namespace {
LONG calls = 0;
}  // namespace

extern "C" __declspec(dllexport) BOOL WINAPI WintunDeleteDriver() {
  InterlockedIncrement(&calls);
  if (GetEnvironmentVariableW(L"ORVANTA_TEST_WINTUN_FAIL", nullptr, 0) > 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

extern "C" __declspec(dllexport) LONG StandinDeleteDriverCalls() { return calls; }
