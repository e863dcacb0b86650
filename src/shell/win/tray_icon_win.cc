#include "shell/win/tray_icon_win.h"

#include <shellapi.h>
#include <shellscalingapi.h>
#include <windowsx.h>

#include <cwchar>
#include <utility>

#include "base/wide.h"
#include "shell/core/icon_art.h"
#include "shell/win/icon_win.h"

namespace orv::shell {
namespace {

constexpr UINT kIconId = 1;
// szTip holds 128 characters with the terminating zero.
constexpr std::size_t kTooltipUnits = 127;

void updateItem(HMENU menu, const TrayMenuItem& item) {
  std::wstring label = Widen(item.label);
  MENUITEMINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = MIIM_STRING | MIIM_STATE;
  info.fState = item.enabled ? MFS_ENABLED : MFS_DISABLED;
  // The open item is what a click on the icon does too; menus show it in bold.
  if (item.command == TrayCommand::kOpen) info.fState |= MFS_DEFAULT;
  info.dwTypeData = label.data();
  ::SetMenuItemInfoW(menu, static_cast<UINT>(item.command), FALSE, &info);
}

}  // namespace

// The notification area lives on the primary monitor's taskbar; GetDpiForMonitor
// gives a per-monitor aware process that monitor's current DPI (the system DPI
// is the one at the process's start and never changes).
UINT NotificationAreaDpi() {
  HMONITOR primary = ::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  UINT x = 0, y = 0;
  if (primary != nullptr && SUCCEEDED(::GetDpiForMonitor(primary, MDT_EFFECTIVE_DPI, &x, &y)) && x != 0) return x;
  return ::GetDpiForSystem();
}

NotifyIcon::NotifyIcon(HWND owner, UINT callback_message) : owner_(owner), message_(callback_message) {
  SetDpi(NotificationAreaDpi());
  menu_ = ::CreatePopupMenu();
  for (const TrayMenuItem& item : TrayMenuItems(app::TrayView{})) {
    if (item.separator) {
      ::AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
    } else {
      ::AppendMenuW(menu_, MF_STRING, static_cast<UINT_PTR>(item.command), Widen(item.label).c_str());
      updateItem(menu_, item);
    }
  }
  tooltip_ = Widen(FitTooltip(app::kTrayStartTooltip, kTooltipUnits));
}

NotifyIcon::~NotifyIcon() {
  Remove();
  if (menu_ != nullptr) ::DestroyMenu(menu_);
  if (idle_icon_ != nullptr) ::DestroyIcon(idle_icon_);
  if (connected_icon_ != nullptr) ::DestroyIcon(connected_icon_);
}

NOTIFYICONDATAW NotifyIcon::data() const {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof(d);
  d.hWnd = owner_;
  d.uID = kIconId;
  d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  d.uCallbackMessage = message_;
  d.hIcon = icon_;
  std::wcsncpy(d.szTip, tooltip_.c_str(), kTooltipUnits);
  return d;
}

bool NotifyIcon::Add() {
  NOTIFYICONDATAW d = data();
  // After a restart of the taskbar the old icon is gone, but "TaskbarCreated"
  // also comes when only the notification area was redrawn: one of ours may
  // still be there, and NIM_ADD would refuse a second.
  ::Shell_NotifyIconW(NIM_DELETE, &d);
  added_ = ::Shell_NotifyIconW(NIM_ADD, &d) != FALSE;
  if (!added_) return false;
  d.uVersion = NOTIFYICON_VERSION_4;
  version4_ = ::Shell_NotifyIconW(NIM_SETVERSION, &d) != FALSE;
  return true;
}

void NotifyIcon::Remove() {
  if (!added_) return;
  NOTIFYICONDATAW d = data();
  ::Shell_NotifyIconW(NIM_DELETE, &d);
  added_ = false;
}

void NotifyIcon::Apply(const app::TrayView& view) {
  for (const TrayMenuItem& item : TrayMenuItems(view)) {
    if (!item.separator) updateItem(menu_, item);
  }
  connected_ = view.connected;
  icon_ = shownIcon();
  tooltip_ = Widen(FitTooltip(view.tooltip, kTooltipUnits));
  if (!added_) return;
  NOTIFYICONDATAW d = data();
  ::Shell_NotifyIconW(NIM_MODIFY, &d);
}

void NotifyIcon::SetDpi(UINT dpi) {
  if (dpi == dpi_) return;
  const int size = ::GetSystemMetricsForDpi(SM_CXSMICON, dpi);
  HICON idle = IconFromPixels(DrawTrayIcon(size, false));
  HICON connected = IconFromPixels(DrawTrayIcon(size, true));
  if (idle == nullptr || connected == nullptr) {  // keep the old ones
    if (idle != nullptr) ::DestroyIcon(idle);
    if (connected != nullptr) ::DestroyIcon(connected);
    return;
  }
  std::swap(idle_icon_, idle);
  std::swap(connected_icon_, connected);
  dpi_ = dpi;
  icon_ = shownIcon();
  if (added_) {
    NOTIFYICONDATAW d = data();
    d.uFlags = NIF_ICON;
    ::Shell_NotifyIconW(NIM_MODIFY, &d);
  }
  // The notification area has its copy of the new one by now.
  if (idle != nullptr) ::DestroyIcon(idle);
  if (connected != nullptr) ::DestroyIcon(connected);
}

void NotifyIcon::ShowBalloon(const std::string& title, const std::string& text) {
  if (!added_) return;
  NOTIFYICONDATAW d = data();
  // NIF_INFO: szInfoTitle holds 64 units, szInfo 256, each with its zero.
  d.uFlags = NIF_INFO;
  const std::wstring t = Widen(FitTooltip(title, 63));
  const std::wstring body = Widen(FitTooltip(text, 255));
  std::wcsncpy(d.szInfoTitle, t.c_str(), 63);
  std::wcsncpy(d.szInfo, body.c_str(), 255);
  d.dwInfoFlags = NIIF_INFO;
  ::Shell_NotifyIconW(NIM_MODIFY, &d);
}

void NotifyIcon::HandleEvent(WPARAM wparam, LPARAM lparam, const TrayActions& actions) {
  // Version 4 puts the event in the low word and the anchor point in wparam.
  switch (LOWORD(lparam)) {
    case NIN_SELECT:
    case NIN_KEYSELECT:
      if (version4_) actions.open();
      break;
    case WM_CONTEXTMENU:
      if (version4_) showMenu(GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam), actions);
      break;
    // A notification area without version 4 sends the plain mouse messages.
    case WM_LBUTTONUP:
      if (!version4_) actions.open();
      break;
    case WM_RBUTTONUP:
      if (!version4_) {
        POINT at{};
        ::GetCursorPos(&at);
        showMenu(at.x, at.y, actions);
      }
      break;
    default:
      break;
  }
}

void NotifyIcon::showMenu(int x, int y, const TrayActions& actions) {
  // Without the foreground the menu would not close on a click elsewhere, and
  // without the message after it a second opening would close at once (a
  // long-documented quirk of menus opened from the notification area).
  ::SetForegroundWindow(owner_);
  UINT align = ::GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  menu_open_ = true;
  UINT command = static_cast<UINT>(
      ::TrackPopupMenuEx(menu_, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | align, x, y,
                         owner_, nullptr));
  menu_open_ = false;
  ::PostMessageW(owner_, WM_NULL, 0, 0);
  RunTrayCommand(command, actions);
}

std::vector<TrayMenuItem> NotifyIcon::MenuShown() const {
  std::vector<TrayMenuItem> items;
  int count = ::GetMenuItemCount(menu_);
  for (int i = 0; i < count; ++i) {
    wchar_t label[128] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STATE | MIIM_STRING;
    info.dwTypeData = label;
    info.cch = 127;
    if (!::GetMenuItemInfoW(menu_, static_cast<UINT>(i), TRUE, &info)) continue;
    TrayMenuItem item;
    item.separator = (info.fType & MFT_SEPARATOR) != 0;
    if (!item.separator) {
      item.command = static_cast<TrayCommand>(info.wID);
      item.label = Narrow(label);
      item.enabled = (info.fState & MFS_DISABLED) == 0;
    }
    items.push_back(item);
  }
  return items;
}

}  // namespace orv::shell
