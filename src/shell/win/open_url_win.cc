#include "shell/win/open_url_win.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <thread>

#include "base/wide.h"
#include "base/windows_error.h"

namespace orv::shell {

Error OpenWithShell(const std::string& url) {
  DWORD err = ERROR_SUCCESS;
  // A thread of our own: its COM apartment is ours to choose, whatever the
  // caller's thread has.
  std::thread([&] {
    HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const std::wstring file = Widen(url);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // NOASYNC: the thread ends right after. NO_UI: a failure is the page's to show.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) err = ::GetLastError();
    if (SUCCEEDED(com)) ::CoUninitialize();
  }).join();
  if (err != ERROR_SUCCESS) return Error::New("无法打开链接：" + WindowsError(err).message());
  return {};
}

}  // namespace orv::shell
