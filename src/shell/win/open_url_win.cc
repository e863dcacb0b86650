#include "shell/win/open_url_win.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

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

Error ShowInExplorer(const std::string& path) {
  HRESULT hr = S_OK;
  std::thread([&] {
    HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    std::wstring file = Widen(path);
    for (wchar_t& c : file) {
      if (c == L'/') c = L'\\';  // the shell's parser takes backslashes only
    }
    PIDLIST_ABSOLUTE item = ::ILCreateFromPathW(file.c_str());
    hr = item != nullptr ? ::SHOpenFolderAndSelectItems(item, 0, nullptr, 0) : E_INVALIDARG;
    if (item != nullptr) ::ILFree(item);
    if (SUCCEEDED(com)) ::CoUninitialize();
  }).join();
  if (FAILED(hr)) return Error::New("无法打开文件夹：" + WindowsError(static_cast<unsigned long>(hr)).message());
  return {};
}

}  // namespace orv::shell
