// The shell's "open" verb rather than CreateProcess: the installer asks for
// elevation in its manifest, and only the shell shows the consent prompt for it.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "base/wide.h"
#include "base/windows_error.h"
#include "platform/installer_launch.h"

namespace orv::platform {

LaunchResult LaunchInstaller(const std::string& path) {
  const std::wstring file = Widen(path);
  const size_t slash = file.find_last_of(L"\\/");
  const std::wstring folder = slash == std::wstring::npos ? std::wstring(L".") : file.substr(0, slash + 1);

  // The shell may hand the file to extensions that need COM on this thread.
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // NOASYNC: the app quits soon after this returns, and the launch must be done by
  // then. NO_UI: a failure is reported by the app's own message, not a system box.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.hwnd = nullptr;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = L"/S";
  info.lpDirectory = folder.c_str();
  info.nShow = SW_SHOWNORMAL;
  BOOL ok = ::ShellExecuteExW(&info);
  DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();

  if (ok) return {LaunchOutcome::kStarted, {}};
  Error detail = WindowsError(err, "start " + path);
  if (err == ERROR_CANCELLED) return {LaunchOutcome::kDeclined, detail};
  return {LaunchOutcome::kFailed, detail};
}

}  // namespace orv::platform
