// What a planted OpenSSL configuration would make a program load: a module that,
// once loaded, leaves a mark (the file ORVANTA_TEST_PLANTED_MARK names). It is no
// provider, so OpenSSL's activation of it fails after the load.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  wchar_t mark[MAX_PATH];
  if (reason == DLL_PROCESS_ATTACH && ::GetEnvironmentVariableW(L"ORVANTA_TEST_PLANTED_MARK", mark, MAX_PATH) > 0) {
    HANDLE f = ::CreateFileW(mark, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) ::CloseHandle(f);
  }
  return TRUE;
}
