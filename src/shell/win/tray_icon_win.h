// The notification-area icon and its menu (open, connect, separator, report,
// quit). Left click or Enter opens the window; right click or the menu key opens
// the menu. The icon is drawn at the small-icon size of the notification area's
// DPI, again whenever that changes. UI thread only.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "shell/core/tray_menu.h"

namespace orv::shell {

// The DPI of the monitor holding the notification area (the primary one).
UINT NotificationAreaDpi();

class NotifyIcon {
 public:
  // `callback_message` is what the system sends `owner` for the icon's events.
  NotifyIcon(HWND owner, UINT callback_message);
  ~NotifyIcon();
  NotifyIcon(const NotifyIcon&) = delete;
  NotifyIcon& operator=(const NotifyIcon&) = delete;

  // Puts the icon in the notification area; also after the taskbar restarted
  // ("TaskbarCreated"), when the old one is gone. False when the system refused.
  bool Add();
  void Remove();
  void Apply(const app::TrayView& view);
  // A balloon notification beside the icon (title and text cut to what the
  // notification area holds).
  void ShowBalloon(const std::string& title, const std::string& text);
  // An event of `callback_message`.
  void HandleEvent(WPARAM wparam, LPARAM lparam, const TrayActions& actions);
  // Draws the icons for `dpi` (nothing when they are drawn for it already) and
  // hands the notification area the new one.
  void SetDpi(UINT dpi);

  // For tests: whether the system took the icon, the menu read back from the
  // system's menu, and the tooltip and icon last handed to the notification area.
  bool added() const { return added_; }
  // The menu is open: its loop is running, further down this thread's stack.
  bool menu_open() const { return menu_open_; }
  std::vector<TrayMenuItem> MenuShown() const;
  const std::wstring& tooltip() const { return tooltip_; }
  bool connected_icon() const { return connected_; }
  HMENU menu() const { return menu_; }
  HICON icon() const { return icon_; }
  UINT dpi() const { return dpi_; }

 private:
  NOTIFYICONDATAW data() const;
  HICON shownIcon() const { return connected_ ? connected_icon_ : idle_icon_; }
  void showMenu(int x, int y, const TrayActions& actions);

  const HWND owner_;
  const UINT message_;
  HMENU menu_ = nullptr;
  HICON idle_icon_ = nullptr;
  HICON connected_icon_ = nullptr;
  HICON icon_ = nullptr;  // one of the two
  bool connected_ = false;
  UINT dpi_ = 0;  // what the icons are drawn for
  std::wstring tooltip_;
  bool added_ = false;
  bool version4_ = false;  // events arrive as NIN_SELECT / WM_CONTEXTMENU
  bool menu_open_ = false;
};

}  // namespace orv::shell
