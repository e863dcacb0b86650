// The Win32 desktop under the Windows shell: one window (fixed size in
// device-independent pixels, the page's background colour, closing only hides
// it), its page, the notification-area icon with its menu, the clipboard and the
// message loop. Work from other threads arrives as closures in a queue, woken by
// a private message to the window.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "shell/core/page_host.h"
#include "shell/core/tray_menu.h"
#include "shell/core/web_view.h"
#include "shell/core/window_shell_core.h"

namespace orv::shell {

class NotifyIcon;

// What the notification area sends the window for the icon's events.
inline constexpr UINT kTrayCallbackMessage = WM_APP + 2;

// Makes the page's web view in `parent`. May fail at once (the error ends the
// shell's creation); otherwise calls `ready` later on the UI thread, once.
using WebViewReady = std::function<void(Result<std::unique_ptr<WebView>>)>;
using WebViewFactory = std::function<Error(HWND parent, WebViewEvents events, WebViewReady ready)>;

struct DesktopParts {
  // The tray's connect, report and quit items (the open item shows the window).
  std::function<void()> on_toggle;
  std::function<void()> on_quit;
  std::function<void()> on_report;
  // The page's events, given the desktop's Post (see page_host.h).
  std::function<WebViewEvents(PostToUi)> page_events;
  WebViewFactory make_web_view;
};

class Win32Desktop : public Desktop {
 public:
  // Creates the window (shown) and the tray icon, and starts the web view. On
  // the calling thread, which becomes the UI thread: it must run RunLoop.
  static Result<std::unique_ptr<Win32Desktop>> Create(DesktopParts parts);
  ~Win32Desktop() override;

  bool Post(std::function<void()> fn) override;
  bool OnUiThread() const override;
  Error OpenExternal(const std::string& url) override;
  Error OpenFolder(const std::string& path) override;
  Error RunLoop() override;
  void ShowWindow() override;
  void ApplyTray(const app::TrayView& view) override;
  bool SetClipboard(const std::string& text) override;
  void ShowNotice(const std::string& title, const std::string& text) override;
  void RemoveTray() override;
  void CloseWindow() override;
  void EndLoop() override;

  // For tests, UI thread only.
  HWND window() const { return window_; }
  NotifyIcon* tray() const { return tray_.get(); }
  bool has_page() const { return page_ != nullptr; }
  // Why the page could not be shown (painted in the window), empty while fine.
  const std::string& page_error() const { return page_error_; }

 private:
  explicit Win32Desktop(DesktopParts parts);
  Error create();
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  void runPosted();
  void fitClientArea(UINT dpi);
  void setIcons(UINT dpi);
  Error startPage();
  void onPage(Result<std::unique_ptr<WebView>> page);
  void pageGone();
  void paint();
  void trayEvent(WPARAM wparam, LPARAM lparam);

  // Work for the UI thread. Shared with the page's events, whose router threads
  // may post after the desktop is gone: the post then fails.
  struct PostQueue {
    // The window: set before the desktop is shared and never changed.
    HWND target = nullptr;
    std::mutex mu;  // guards items and closed
    std::deque<std::function<void()>> items;
    bool closed = false;  // the window is gone: nothing more is posted
    bool Post(std::function<void()> fn);
    // Closes the queue; what was in it.
    std::deque<std::function<void()>> Close();
  };

  DesktopParts parts_;
  const DWORD ui_thread_;
  const std::shared_ptr<PostQueue> queue_ = std::make_shared<PostQueue>();
  // Expires with the desktop, for the web view's late answer.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  // UI thread only, from here on.
  HWND window_ = nullptr;
  UINT taskbar_created_ = 0;
  std::unique_ptr<NotifyIcon> tray_;
  // Taken off the notification area while its menu was open (a quit from another
  // thread); freed with the desktop, once that menu's loop has returned.
  std::unique_ptr<NotifyIcon> retired_tray_;
  std::unique_ptr<WebView> page_;
  // What every web view of the page reports to (a new one replaces a crashed one).
  WebViewEvents page_events_;
  // When the last pages were remade (GetTickCount64), to stop after a few
  // crashes in a row.
  std::deque<ULONGLONG> page_restarts_;
  std::string page_error_;
  HICON big_icon_ = nullptr;
  HICON small_icon_ = nullptr;
};

}  // namespace orv::shell
