#include "shell/win/clipboard_win.h"

#include <cstring>

#include "base/wide.h"

namespace orv::shell {
namespace {

// Another program (a clipboard manager, say) may hold the clipboard open for a
// moment; a few short tries ride that out.
constexpr int kOpenTries = 10;
constexpr DWORD kRetryAfterMs = 20;

bool openClipboard(HWND owner) {
  for (int i = 0; i < kOpenTries; ++i) {
    if (::OpenClipboard(owner)) return true;
    ::Sleep(kRetryAfterMs);
  }
  return false;
}

}  // namespace

bool SetClipboardText(HWND owner, const std::string& text) {
  const std::wstring wide = Widen(text);
  const std::size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
  HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (memory == nullptr) return false;
  void* at = ::GlobalLock(memory);
  if (at == nullptr) {
    ::GlobalFree(memory);
    return false;
  }
  std::memcpy(at, wide.c_str(), bytes);
  ::GlobalUnlock(memory);

  if (!openClipboard(owner)) {
    ::GlobalFree(memory);
    return false;
  }
  bool ok = ::EmptyClipboard() && ::SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
  ::CloseClipboard();
  // The system owns the memory once SetClipboardData took it.
  if (!ok) ::GlobalFree(memory);
  return ok;
}

}  // namespace orv::shell
