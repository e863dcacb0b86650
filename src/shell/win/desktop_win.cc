#include "shell/win/desktop_win.h"

#include <mutex>

#include "base/logger.h"
#include "base/wide.h"
#include "base/windows_error.h"
#include "shell/win/clipboard_win.h"
#include "shell/core/icon_art.h"
#include "shell/win/icon_win.h"
#include "shell/win/open_url_win.h"
#include "shell/core/page_policy.h"
#include "shell/win/tray_icon_win.h"

namespace orv::shell {
namespace {

constexpr wchar_t kWindowClass[] = L"OrvantaWindow";
// Fixed size: no sizing border, no maximise box.
// The page's window is a child: our painting must not cover it.
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
constexpr UINT kPostedMessage = WM_APP + 1;  // the queue has work
constexpr int kBaseDpi = USER_DEFAULT_SCREEN_DPI;
constexpr COLORREF kErrorTextColour = RGB(226, 232, 240);
// A page whose browser process keeps failing is remade this many times a
// minute, then the window says so instead of starting browsers forever.
constexpr std::size_t kPageRestartsPerMinute = 3;
constexpr ULONGLONG kMinuteMs = 60 * 1000;

COLORREF backgroundColour() {
  return RGB(app::kWindowBackground[0], app::kWindowBackground[1], app::kWindowBackground[2]);
}

// One class for the process; the brush paints the page's colour before the page
// (or instead of it, when it cannot load).
Error registerClass(WNDPROC proc) {
  static Error result = [proc] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = ::CreateSolidBrush(backgroundColour());
    wc.lpszClassName = kWindowClass;
    if (::RegisterClassExW(&wc) == 0) return LastWindowsError("RegisterClassExW");
    return Error();
  }();
  return result;
}

}  // namespace

Win32Desktop::Win32Desktop(DesktopParts parts) : parts_(std::move(parts)), ui_thread_(::GetCurrentThreadId()) {}

Result<std::unique_ptr<Win32Desktop>> Win32Desktop::Create(DesktopParts parts) {
  std::unique_ptr<Win32Desktop> desktop(new Win32Desktop(std::move(parts)));
  if (Error e = desktop->create()) return e;
  return desktop;
}

Error Win32Desktop::create() {
  // Sizes in device-independent pixels, crisp on every monitor. The manifest of
  // app.exe says the same; this covers programs without one (the tests).
  ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  if (Error e = registerClass(&Win32Desktop::windowProc)) return e;
  // Messages before CreateWindowExW returns go to the system's defaults.
  window_ = ::CreateWindowExW(0, kWindowClass, Widen(app::kWindowTitle).c_str(), kWindowStyle, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                              ::GetModuleHandleW(nullptr), this);
  if (window_ == nullptr) return LastWindowsError("CreateWindowExW");
  queue_->target = window_;

  const UINT dpi = ::GetDpiForWindow(window_);
  fitClientArea(dpi);
  setIcons(dpi);

  // The taskbar tells every top-level window when it (re)starts; an elevated
  // copy of the app must let that and the icon's events through from the
  // unelevated taskbar.
  taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
  ::ChangeWindowMessageFilterEx(window_, taskbar_created_, MSGFLT_ALLOW, nullptr);
  ::ChangeWindowMessageFilterEx(window_, kTrayCallbackMessage, MSGFLT_ALLOW, nullptr);
  tray_ = std::make_unique<NotifyIcon>(window_, kTrayCallbackMessage);
  if (!tray_->Add()) log::Print("托盘图标暂不可用，任务栏启动后再添加");

  ::ShowWindow(window_, SW_SHOWDEFAULT);
  ::UpdateWindow(window_);

  if (!parts_.make_web_view) return {};
  if (parts_.page_events) {
    page_events_ = parts_.page_events([queue = queue_](std::function<void()> fn) { queue->Post(std::move(fn)); });
  }
  // Never inside the failing web view's own event: it is closed from the queue.
  std::weak_ptr<bool> alive = alive_;
  page_events_.gone = [this, alive] {
    if (alive.lock()) Post([this] { pageGone(); });
  };
  return startPage();
}

Error Win32Desktop::startPage() {
  std::weak_ptr<bool> alive = alive_;
  return parts_.make_web_view(window_, page_events_, [this, alive](Result<std::unique_ptr<WebView>> page) {
    if (alive.lock()) onPage(std::move(page));
  });
}

void Win32Desktop::pageGone() {
  if (window_ == nullptr) return;  // quitting anyway
  if (page_) page_->Close();
  page_.reset();
  const ULONGLONG now = ::GetTickCount64();
  while (!page_restarts_.empty() && now - page_restarts_.front() >= kMinuteMs) page_restarts_.pop_front();
  Error e;
  if (page_restarts_.size() >= kPageRestartsPerMinute) {
    e = Error::New("网页视图接连意外退出，请重新打开 Orvanta");
  } else {
    page_restarts_.push_back(now);
    e = startPage();
  }
  if (e) onPage(e);
}

Win32Desktop::~Win32Desktop() {
  queue_->Close();
  alive_.reset();
  tray_.reset();
  retired_tray_.reset();
  if (page_) page_->Close();
  page_.reset();
  if (window_ != nullptr) ::DestroyWindow(window_);
  if (big_icon_ != nullptr) ::DestroyIcon(big_icon_);
  if (small_icon_ != nullptr) ::DestroyIcon(small_icon_);
}

bool Win32Desktop::PostQueue::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu);
    if (!closed) {
      items.push_back(std::move(fn));
      ::PostMessageW(target, kPostedMessage, 0, 0);
      return true;
    }
  }
  return false;  // `fn` goes with this call, on the caller's thread
}

std::deque<std::function<void()>> Win32Desktop::PostQueue::Close() {
  std::deque<std::function<void()>> left;
  std::lock_guard lock(mu);
  closed = true;
  left.swap(items);
  return left;
}

bool Win32Desktop::Post(std::function<void()> fn) { return queue_->Post(std::move(fn)); }

bool Win32Desktop::OnUiThread() const { return ::GetCurrentThreadId() == ui_thread_; }

Error Win32Desktop::OpenExternal(const std::string& url) { return OpenWithShell(url); }

Error Win32Desktop::OpenFolder(const std::string& path) { return ShowInExplorer(path); }

Error Win32Desktop::RunLoop() {
  if (!OnUiThread()) return Error::New("窗口的消息循环只能在创建窗口的线程上运行");
  MSG msg;
  for (;;) {
    BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) return {};
    if (got == -1) return LastWindowsError("GetMessageW");
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

void Win32Desktop::runPosted() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue_->mu);
    batch.swap(queue_->items);
  }
  for (auto& fn : batch) fn();
}

void Win32Desktop::ShowWindow() {
  if (window_ == nullptr) return;
  ::ShowWindow(window_, SW_SHOW);
  if (::IsIconic(window_)) ::ShowWindow(window_, SW_RESTORE);
  ::SetForegroundWindow(window_);
}

void Win32Desktop::ApplyTray(const app::TrayView& view) {
  if (tray_) tray_->Apply(view);
}

bool Win32Desktop::SetClipboard(const std::string& text) {
  return window_ != nullptr && SetClipboardText(window_, text);
}

void Win32Desktop::ShowNotice(const std::string& title, const std::string& text) {
  if (tray_) tray_->ShowBalloon(title, text);
}

void Win32Desktop::RemoveTray() {
  if (tray_ && tray_->menu_open()) {
    // We run inside the menu's loop: close the menu, take the icon away, and keep
    // the object (and its menu) until that loop has unwound.
    ::EndMenu();
    tray_->Remove();
    retired_tray_ = std::move(tray_);
  }
  tray_.reset();
}

void Win32Desktop::CloseWindow() {
  std::deque<std::function<void()>> left = queue_->Close();
  // The page ends its unanswered requests and lets go of the runtime's objects
  // here, on the UI thread; answers still on their way find nothing to answer.
  if (page_) page_->Close();
  page_.reset();
  if (window_ != nullptr) ::DestroyWindow(window_);
  window_ = nullptr;
  // Whatever was posted meanwhile finds no window and ends at once (a Copy
  // waiting on it returns false instead of waiting out its limit).
  for (auto& fn : left) fn();
}

void Win32Desktop::EndLoop() { ::PostQuitMessage(0); }

void Win32Desktop::onPage(Result<std::unique_ptr<WebView>> page) {
  if (!page) {
    page_error_ = page.error().message();
    log::Print("网页视图启动失败：" + page_error_);
    if (window_ != nullptr) ::InvalidateRect(window_, nullptr, TRUE);
    return;
  }
  if (window_ == nullptr) {  // quit while it was being made
    (*page)->Close();
    return;
  }
  page_ = std::move(*page);
  RECT client{};
  ::GetClientRect(window_, &client);
  page_->SetBounds(client.right, client.bottom);
  page_->SetVisible(::IsWindowVisible(window_) && !::IsIconic(window_));
  page_->Navigate(kPageStartUrl);
}

void Win32Desktop::fitClientArea(UINT dpi) {
  RECT r{0, 0, ::MulDiv(app::kWindowWidth, dpi, kBaseDpi), ::MulDiv(app::kWindowHeight, dpi, kBaseDpi)};
  ::AdjustWindowRectExForDpi(&r, kWindowStyle, FALSE, 0, dpi);
  ::SetWindowPos(window_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Win32Desktop::setIcons(UINT dpi) {
  HICON large_one = IconFromPixels(DrawAppIcon(::GetSystemMetricsForDpi(SM_CXICON, dpi)));
  HICON small_one = IconFromPixels(DrawAppIcon(::GetSystemMetricsForDpi(SM_CXSMICON, dpi)));
  ::SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(large_one));
  ::SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_one));
  if (big_icon_ != nullptr) ::DestroyIcon(big_icon_);
  if (small_icon_ != nullptr) ::DestroyIcon(small_icon_);
  big_icon_ = large_one;
  small_icon_ = small_one;
}

void Win32Desktop::paint() {
  PAINTSTRUCT ps;
  HDC dc = ::BeginPaint(window_, &ps);
  if (!page_error_.empty()) {
    const UINT dpi = ::GetDpiForWindow(window_);
    const int margin = ::MulDiv(24, dpi, kBaseDpi);
    RECT area{};
    ::GetClientRect(window_, &area);
    ::InflateRect(&area, -margin, -margin);
    HFONT font = ::CreateFontW(-::MulDiv(15, dpi, kBaseDpi), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                               OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH,
                               L"Microsoft YaHei UI");
    HGDIOBJ old = ::SelectObject(dc, font);
    ::SetBkMode(dc, TRANSPARENT);
    ::SetTextColor(dc, kErrorTextColour);
    const std::wstring text = Widen(page_error_);
    const UINT format = DT_CENTER | DT_WORDBREAK | DT_NOPREFIX;
    RECT measured = area;
    ::DrawTextW(dc, text.c_str(), -1, &measured, format | DT_CALCRECT);
    // Centred in the window.
    ::OffsetRect(&area, 0, ((area.bottom - area.top) - (measured.bottom - measured.top)) / 2);
    ::DrawTextW(dc, text.c_str(), -1, &area, format);
    ::SelectObject(dc, old);
    ::DeleteObject(font);
  }
  ::EndPaint(window_, &ps);
}

void Win32Desktop::trayEvent(WPARAM wparam, LPARAM lparam) {
  if (!tray_) return;
  TrayActions actions{[this] { ShowWindow(); }, parts_.on_toggle, parts_.on_quit, parts_.on_report};
  tray_->HandleEvent(wparam, lparam, actions);
}

LRESULT CALLBACK Win32Desktop::windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<Win32Desktop*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr || self->window_ != window) return ::DefWindowProcW(window, message, wparam, lparam);
  return self->handle(message, wparam, lparam);
}

LRESULT Win32Desktop::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == taskbar_created_ && taskbar_created_ != 0) {
    if (tray_) {
      tray_->SetDpi(NotificationAreaDpi());  // a new taskbar may come with a new scale
      if (!tray_->Add()) log::Print("托盘图标添加失败");
    }
    return 0;
  }
  switch (message) {
    case kPostedMessage:
      runPosted();
      return 0;
    case kTrayCallbackMessage:
      trayEvent(wparam, lparam);
      return 0;
    case WM_CLOSE:
      // The app lives on in the tray; the open item brings the window back.
      ::ShowWindow(window_, SW_HIDE);
      return 0;
    case WM_SHOWWINDOW:
      if (page_) page_->SetVisible(wparam != FALSE);
      break;
    case WM_SIZE:
      if (page_) {
        bool minimised = wparam == SIZE_MINIMIZED;
        page_->SetVisible(!minimised && ::IsWindowVisible(window_));
        if (!minimised) page_->SetBounds(LOWORD(lparam), HIWORD(lparam));
      }
      return 0;
    case WM_MOVE:
      if (page_) page_->ParentMoved();
      return 0;
    case WM_ACTIVATE: {
      LRESULT r = ::DefWindowProcW(window_, message, wparam, lparam);
      if (LOWORD(wparam) != WA_INACTIVE && page_) page_->Focus();
      return r;
    }
    case WM_DPICHANGED: {
      // Keep the place the system suggests, and the size in device-independent
      // pixels exactly.
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(window_, nullptr, suggested->left, suggested->top, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      fitClientArea(HIWORD(wparam));
      setIcons(HIWORD(wparam));
      // The window's monitor is not always the notification area's: the tray
      // icon follows the primary monitor's DPI.
      if (tray_) tray_->SetDpi(NotificationAreaDpi());
      return 0;
    }
    case WM_DISPLAYCHANGE:
      // Sent to every top-level window, also one on another monitor than the
      // one whose scale changed.
      if (tray_) tray_->SetDpi(NotificationAreaDpi());
      break;
    case WM_PAINT:
      paint();
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(window_, message, wparam, lparam);
}

}  // namespace orv::shell
