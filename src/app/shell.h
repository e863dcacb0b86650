// The window shell: the process's message loop, the window with the embedded page,
// the tray icon and its menu, URL opening and the clipboard. The entry talks to it
// only through this interface; each platform (and the headless mode) implements it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/localapi/router_request.h"
#include "base/error.h"

namespace orv::app {

inline constexpr const char* kAppName = "Orvanta";
inline constexpr const char* kAppDescription = "Orvanta 一键加速";
inline constexpr const char* kWindowTitle = "Orvanta";
inline constexpr int kWindowWidth = 380;
inline constexpr int kWindowHeight = 660;
// The page's own background, painted before it has loaded (#0b1120).
inline constexpr std::uint8_t kWindowBackground[4] = {11, 17, 32, 255};
inline constexpr const char* kStartPath = "/";
// The web view's own files live in this folder of the data folder.
inline constexpr const char* kWebViewFolder = "webview";

inline constexpr const char* kTrayOpenLabel = "打开 Orvanta";
inline constexpr const char* kTrayConnectLabel = "连接";
inline constexpr const char* kTrayDisconnectLabel = "断开";
inline constexpr const char* kTrayQuitLabel = "退出";
inline constexpr const char* kTrayReportLabel = "导出问题报告";
// The notice after the tray's report item: where the file is, or why not.
inline constexpr const char* kReportSavedTitle = "问题报告已导出";
inline constexpr const char* kReportSavedText = "已保存到 %s，可以把这个文件发给客服。";
inline constexpr const char* kReportFailedTitle = "问题报告导出失败";
inline constexpr const char* kTrayStartTooltip = "Orvanta：未连接";

// What the tray shows: the icon, the tooltip and the connect item.
struct TrayView {
  std::string tooltip = kTrayStartTooltip;
  bool connected = false;  // the amber icon; grey otherwise
  std::string connect_label = kTrayConnectLabel;
  bool connect_enabled = true;

  bool operator==(const TrayView&) const = default;
};

// The tray for a controller state and the tooltip the controller gave with it.
TrayView TrayViewFor(std::string_view state, std::string tooltip);

// Serves one request of the page (the app's router).
using ServeFn = std::function<WebResponse(WebRequest)>;

struct ShellOptions {
  std::string instance_id;  // settings::kInstanceId
  std::string webview_dir;  // "webview" inside the data folder
  std::string icon_dir;     // a private folder the tray artwork is written to
  ServeFn serve;
  // The tray's connect, report and quit items; called on the shell's thread.
  std::function<void()> on_toggle;
  std::function<void()> on_report;
  std::function<void()> on_quit;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs the message loop until Quit. Call once, from the thread that made the shell.
  virtual Error Run() = 0;
  // Shows the window, restores it when minimised and gives it the focus. Any thread.
  virtual void ShowWindow() = 0;
  // Changes the tray's icon, tooltip and connect item. Any thread.
  virtual void SetTray(const TrayView& view) = 0;
  // Opens a URL with the desktop's handler. Any thread.
  virtual Error OpenURL(const std::string& url) = 0;
  // Puts text on the clipboard; false when that failed. Any thread.
  virtual bool Copy(const std::string& text) = 0;
  // Opens the folder holding the file `path` in the file manager. Any thread.
  virtual Error ShowFile(const std::string& path) = 0;
  // A short notice beside the tray icon (a desktop notification). Any thread.
  virtual void Notify(const std::string& title, const std::string& text) = 0;
  // Ends Run. Any thread; idempotent.
  virtual void Quit() = 0;
};

}  // namespace orv::app
