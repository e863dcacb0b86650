// The Windows window shell under Wine on a virtual X display: the window, the
// notification icon and its menu, the clipboard, links, the quit order, and the
// web view's place in all that through a fake page (Wine hosts no web view).
// Then NewWindowShell itself, which looks for WebView2Loader.dll beside the
// program only: missing, refusing at once, failing later (a stand-in loader
// built by the tests).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "windows/app/win_test_util.h"
#include "base/wide.h"
#include "build_settings.h"
#include "shell/win/desktop_win.h"
#include "shell/core/page_policy.h"
#include "shell/win/tray_icon_win.h"
#include "shell/window_shell.h"
#include "shell/win/window_shell_win.h"

namespace orv::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;

bool haveDisplay() {
  wchar_t display[256];
  DWORD n = ::GetEnvironmentVariableW(L"DISPLAY", display, 256);
  return n > 0 && n < 256;
}

#define REQUIRE_DISPLAY() \
  if (!haveDisplay()) GTEST_SKIP() << "no X display for Wine: run under xvfb-run (scripts/wine-run-display does)"

// What the fake page saw; UI thread only.
struct PageLog {
  HWND parent = nullptr;
  WebViewEvents events;
  WebViewReady ready;
  std::vector<std::string> calls;
  int made = 0;  // web views asked for
  int width = 0, height = 0;
  bool visible = false;
};

class FakePage : public WebView {
 public:
  explicit FakePage(std::shared_ptr<PageLog> log) : log_(std::move(log)) {}
  void Navigate(const std::string& url) override { log_->calls.push_back("navigate " + url); }
  void SetBounds(int width, int height) override {
    log_->width = width;
    log_->height = height;
  }
  void SetVisible(bool visible) override { log_->visible = visible; }
  void ParentMoved() override {}
  void Focus() override {}
  void Close() override { log_->calls.push_back(::IsWindow(log_->parent) ? "close" : "close after the window"); }

 private:
  std::shared_ptr<PageLog> log_;
};

// A shell with a fake page, made on the test's thread (the UI thread), driven
// from a second thread while the first runs the loop.
class WindowShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DISPLAY();
    app::ShellOptions options;
    options.instance_id = "net.orvanta.test.window";
    options.serve = [this](app::WebRequest req) {
      served_on_ = std::this_thread::get_id();
      app::WebResponse res;
      res.status = 404;
      res.SetHeader("Content-Type", "text/plain; charset=utf-8");
      res.body = req.method + " " + req.path + "?" + req.query;
      return res;
    };
    options.on_toggle = [this] { ++toggles_; };
    options.on_quit = [this] { ++quits_; };
    auto made = NewWin32Shell(options, [log = page_](HWND parent, WebViewEvents events, WebViewReady ready) {
      log->parent = parent;
      ++log->made;
      log->events = std::move(events);
      log->ready = std::move(ready);
      return Error();
    });
    ASSERT_TRUE(made) << made.error().message();
    shell_ = std::move(*made);
    desktop_ = &dynamic_cast<Win32Desktop&>(shell_->desktop());
    window_ = desktop_->window();
  }

  // Runs the loop here while `drive` runs on a thread of its own, then quits.
  void runWith(const std::function<void()>& drive) {
    std::thread driver([&] {
      drive();
      shell_->Quit();
    });
    EXPECT_FALSE(shell_->Run());
    driver.join();
  }

  // From the driver: runs `fn` on the UI thread and waits for its result.
  template <class F>
  auto onUi(F fn) -> decltype(fn()) {
    using T = decltype(fn());
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    if (!desktop_->Post([done, fn] { done->set_value(fn()); })) {
      ADD_FAILURE() << "the loop has ended";
      return T{};
    }
    if (result.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "the UI thread did not get to it";
      return T{};
    }
    return result.get();
  }

  // From the driver: opens the tray's menu as a right click does (whichever event
  // style the notification area uses); true once the menu's loop runs. The menu
  // gives no event of its own: looked at until it is open.
  bool openTrayMenu() {
    NotifyIcon* tray = onUi([&] { return desktop_->tray(); });
    if (tray == nullptr) return false;
    ::PostMessageW(window_, kTrayCallbackMessage, MAKEWPARAM(20, 20), MAKELPARAM(WM_CONTEXTMENU, 1));
    ::PostMessageW(window_, kTrayCallbackMessage, 0, MAKELPARAM(WM_RBUTTONUP, 1));
    for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
      if (onUi([&] { return tray->menu_open(); })) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Hands the fake page to the shell, as the web view's creation ends.
  void pageReady() {
    onUi([this] {
      page_->ready(std::unique_ptr<WebView>(new FakePage(page_)));
      return true;
    });
  }

  std::shared_ptr<PageLog> page_ = std::make_shared<PageLog>();
  std::unique_ptr<WindowShell> shell_;
  Win32Desktop* desktop_ = nullptr;
  HWND window_ = nullptr;
  std::atomic<int> toggles_{0}, quits_{0};
  std::thread::id served_on_;
};

RECT clientOf(HWND w) {
  RECT r{};
  ::GetClientRect(w, &r);
  return r;
}

TEST_F(WindowShellTest, WindowHasItsFixedSizeColourAndTitle) {
  const UINT dpi = ::GetDpiForWindow(window_);
  RECT client = clientOf(window_);
  EXPECT_EQ(client.right, ::MulDiv(app::kWindowWidth, dpi, 96));
  EXPECT_EQ(client.bottom, ::MulDiv(app::kWindowHeight, dpi, 96));
  wchar_t title[64] = {};
  ::GetWindowTextW(window_, title, 64);
  EXPECT_EQ(Narrow(title), "Orvanta");
  LONG_PTR style = ::GetWindowLongPtrW(window_, GWL_STYLE);
  EXPECT_EQ(style & WS_THICKFRAME, 0) << "resizable";
  EXPECT_EQ(style & WS_MAXIMIZEBOX, 0) << "maximise button";
  EXPECT_NE(style & WS_MINIMIZEBOX, 0);
  EXPECT_TRUE(::IsWindowVisible(window_)) << "visible at start";
  LOGBRUSH brush{};
  ASSERT_NE(::GetObjectW(reinterpret_cast<HBRUSH>(::GetClassLongPtrW(window_, GCLP_HBRBACKGROUND)), sizeof(brush),
                         &brush),
            0);
  EXPECT_EQ(brush.lbColor, RGB(11, 17, 32));
  EXPECT_NE(::SendMessageW(window_, WM_GETICON, ICON_BIG, 0), 0) << "no window icon";
  EXPECT_NE(::SendMessageW(window_, WM_GETICON, ICON_SMALL, 0), 0);
  runWith([] {});
}

TEST_F(WindowShellTest, ClosingHidesAndShowingBringsItBack) {
  runWith([&] {
    pageReady();
    ::PostMessageW(window_, WM_CLOSE, 0, 0);
    // Posted work runs after the close, in order.
    EXPECT_FALSE(onUi([&] { return ::IsWindowVisible(window_) != FALSE; })) << "closing must only hide";
    EXPECT_TRUE(onUi([&] { return ::IsWindow(window_) != FALSE; }));
    EXPECT_FALSE(onUi([&] { return page_->visible; })) << "a hidden page keeps drawing";

    shell_->ShowWindow();
    EXPECT_TRUE(onUi([&] { return ::IsWindowVisible(window_) && !::IsIconic(window_); }));
    EXPECT_TRUE(onUi([&] { return page_->visible; }));

    onUi([&] { return ::ShowWindow(window_, SW_MINIMIZE); });
    EXPECT_TRUE(onUi([&] { return ::IsIconic(window_) != FALSE; }));
    shell_->ShowWindow();  // a second launch, say
    EXPECT_TRUE(onUi([&] { return ::IsWindowVisible(window_) && !::IsIconic(window_); })) << "not restored";
  });
  EXPECT_EQ(quits_, 0) << "closing the window is not quitting";
}

TEST_F(WindowShellTest, PageFillsTheWindowAndItsRequestsReachTheRouter) {
  runWith([&] {
    EXPECT_EQ(onUi([&] { return page_->parent; }), window_);
    pageReady();
    RECT client = onUi([&] { return clientOf(window_); });
    EXPECT_EQ(onUi([&] { return page_->width; }), client.right);
    EXPECT_EQ(onUi([&] { return page_->height; }), client.bottom);
    EXPECT_TRUE(onUi([&] { return page_->visible; }));
    EXPECT_EQ(onUi([&] { return page_->calls; }), std::vector<std::string>{"navigate https://app.orvanta.invalid/"});

    auto answered = std::make_shared<std::promise<std::pair<PageResponse, DWORD>>>();
    auto answer = answered->get_future();
    DWORD ui_thread = onUi([] { return ::GetCurrentThreadId(); });
    onUi([&] {
      page_->events.request({"POST", "https://app.orvanta.invalid/api/x?y=1", {}, "{}"}, [answered](PageResponse r) {
        answered->set_value({std::move(r), ::GetCurrentThreadId()});
      });
      return true;
    });
    ASSERT_EQ(answer.wait_for(kWait), std::future_status::ready);
    auto [response, thread] = answer.get();
    EXPECT_EQ(thread, ui_thread) << "answered off the UI thread";
    EXPECT_NE(served_on_, std::thread::id()) << "the router was not asked";
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.reason, "Not Found");
    EXPECT_EQ(response.headers, "Content-Type: text/plain; charset=utf-8");
    EXPECT_EQ(response.body, "POST /api/x?y=1");
    EXPECT_FALSE(onUi([&] { return page_->events.navigation("https://orvanta.example/"); }));
  });
}

TEST_F(WindowShellTest, APageThatFailsLeavesTheReasonInTheWindow) {
  runWith([&] {
    onUi([&] {
      page_->ready(Error::New("未找到 Microsoft Edge WebView2 运行时，请安装后再打开 Orvanta"));
      return true;
    });
    EXPECT_EQ(onUi([&] { return desktop_->page_error(); }), "未找到 Microsoft Edge WebView2 运行时，请安装后再打开 Orvanta");
    EXPECT_TRUE(onUi([&] { return ::IsWindowVisible(window_) != FALSE; }));
    EXPECT_TRUE(onUi([&] { return desktop_->tray() != nullptr; })) << "the tray still works without the page";
  });
}

TEST_F(WindowShellTest, TrayFollowsTheControllerStatesFromAnyThread) {
  runWith([&] {
    NotifyIcon* tray = onUi([&] { return desktop_->tray(); });
    ASSERT_NE(tray, nullptr);
    EXPECT_TRUE(onUi([&] { return tray->added(); })) << "the notification area refused the icon";
    EXPECT_EQ(onUi([&] { return tray->MenuShown(); }), TrayMenuItems(app::TrayView{}));
    EXPECT_EQ(onUi([&] { return Narrow(tray->tooltip()); }), "Orvanta：未连接");
    EXPECT_FALSE(onUi([&] { return tray->connected_icon(); }));

    for (const char* state : {"connecting", "connected", "disconnecting", "failed", "idle"}) {
      app::TrayView want = app::TrayViewFor(state, std::string("Orvanta：") + state);
      shell_->SetTray(want);
      EXPECT_EQ(onUi([&] { return tray->MenuShown(); }), TrayMenuItems(want)) << state;
      EXPECT_EQ(onUi([&] { return Narrow(tray->tooltip()); }), want.tooltip) << state;
      EXPECT_EQ(onUi([&] { return tray->connected_icon(); }), want.connected) << state;
    }

    // The taskbar restarted: the icon goes back in.
    UINT restarted = ::RegisterWindowMessageW(L"TaskbarCreated");
    EXPECT_TRUE(onUi([&] {
      ::SendMessageW(window_, restarted, 0, 0);
      return tray->added();
    }));

    // A click on the icon shows the window (whichever event style the area uses).
    onUi([&] { return ::ShowWindow(window_, SW_HIDE); });
    ::PostMessageW(window_, kTrayCallbackMessage, 0, MAKELPARAM(NIN_SELECT, 1));
    ::PostMessageW(window_, kTrayCallbackMessage, 0, MAKELPARAM(WM_LBUTTONUP, 1));
    EXPECT_TRUE(onUi([&] { return ::IsWindowVisible(window_) != FALSE; }));
  });
  EXPECT_EQ(toggles_, 0);
  EXPECT_EQ(quits_, 0);
}

TEST_F(WindowShellTest, TheTrayMenuRunsTheChosenItem) {
  runWith([&] {
    ASSERT_TRUE(openTrayMenu()) << "the menu did not open";
    // Down to the connect item (the first press lands on the open item), then Enter.
    for (WPARAM key : {VK_DOWN, VK_DOWN, VK_RETURN}) ::PostMessageW(window_, WM_KEYDOWN, key, 0);
    for (auto until = std::chrono::steady_clock::now() + kWait;
         toggles_ == 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(toggles_, 1) << "the connect item did not run";
  });
  EXPECT_EQ(quits_, 0);
}

TEST_F(WindowShellTest, QuittingWhileTheTrayMenuIsOpenEndsCleanly) {
  runWith([&] {
    ASSERT_TRUE(openTrayMenu()) << "the menu did not open";
  });  // quits with the menu open
  EXPECT_EQ(desktop_->tray(), nullptr);
  EXPECT_FALSE(::IsWindow(window_));
  EXPECT_EQ(toggles_ + quits_, 0) << "closing the menu ran an item";
}

TEST_F(WindowShellTest, CopiesUnicodeTextToTheClipboard) {
  const std::string text = "订阅链接 https://orvanta.example/s?a=1&b=2 \xF0\x9F\x9A\x80";
  runWith([&] {
    EXPECT_TRUE(shell_->Copy(text));
    std::string read = onUi([&] {
      std::string out;
      if (!::OpenClipboard(nullptr)) return std::string("(could not open)");
      if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
        if (auto* w = static_cast<const wchar_t*>(::GlobalLock(data))) {
          out = Narrow(w);
          ::GlobalUnlock(data);
        }
      }
      ::CloseClipboard();
      return out;
    });
    EXPECT_EQ(read, text);
    EXPECT_EQ(onUi([] { return ::GetClipboardOwner(); }), window_);
  });
}

TEST_F(WindowShellTest, OpensOnlyWebAndMailLinks) {
  runWith([&] {
    // Nothing is opened for real: a browser on the host is not ours to start.
    for (const char* url : {"file:///C:/windows/win.ini", "calc.exe", "ms-settings:network", "javascript:alert(1)",
                            "https://orvanta.example/\" --flag"}) {
      Error e = shell_->OpenURL(url);
      ASSERT_TRUE(e) << url;
      EXPECT_EQ(e.message(), "不支持的链接") << url;
    }
  });
}

// A web view whose engine ended (its browser process crashed) is replaced by a
// new one showing the page, from the queue; a fourth time within a minute the
// window says so instead.
TEST_F(WindowShellTest, APageWhoseEngineEndedIsMadeAgain) {
  runWith([&] {
    pageReady();
    for (int made = 2; made <= 4; ++made) {
      onUi([&] {
        page_->events.gone();
        return true;
      });
      EXPECT_EQ(onUi([&] { return page_->made; }), made);
      EXPECT_FALSE(onUi([&] { return desktop_->has_page(); }));
      EXPECT_EQ(onUi([&] { return page_->calls.back(); }), "close") << "the ended page must be closed";
      pageReady();
      EXPECT_EQ(onUi([&] { return page_->calls.back(); }), "navigate https://app.orvanta.invalid/");
    }
    onUi([&] {
      page_->events.gone();
      return true;
    });
    EXPECT_EQ(onUi([&] { return page_->made; }), 4) << "made again without end";
    EXPECT_EQ(onUi([&] { return desktop_->page_error(); }), "网页视图接连意外退出，请重新打开 Orvanta");
    EXPECT_TRUE(onUi([&] { return desktop_->tray() != nullptr; }));
  });
}

int iconWidth(HICON icon) {
  ICONINFO info{};
  if (!::GetIconInfo(icon, &info)) return 0;
  BITMAP bitmap{};
  ::GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof(bitmap), &bitmap);
  if (info.hbmColor != nullptr) ::DeleteObject(info.hbmColor);
  if (info.hbmMask != nullptr) ::DeleteObject(info.hbmMask);
  return bitmap.bmWidth;
}

// Wine's DPI never changes while it runs: the icon is drawn for another DPI by
// hand, then a DPI change of the window brings it back to the notification
// area's.
TEST_F(WindowShellTest, TheTrayIconIsDrawnForTheNotificationAreasDpi) {
  runWith([&] {
    NotifyIcon* tray = onUi([&] { return desktop_->tray(); });
    ASSERT_NE(tray, nullptr);
    const UINT area = NotificationAreaDpi();
    const UINT other = area * 2;
    EXPECT_EQ(onUi([&] { return tray->dpi(); }), area);
    EXPECT_EQ(onUi([&] { return iconWidth(tray->icon()); }), ::GetSystemMetricsForDpi(SM_CXSMICON, area));

    shell_->SetTray(app::TrayViewFor("connected", "Orvanta：已连接"));
    EXPECT_EQ(onUi([&] {
                tray->SetDpi(other);
                return iconWidth(tray->icon());
              }),
              ::GetSystemMetricsForDpi(SM_CXSMICON, other));
    EXPECT_TRUE(onUi([&] { return tray->connected_icon(); })) << "a redraw must keep the state";

    EXPECT_EQ(onUi([&] {
                const UINT dpi = ::GetDpiForWindow(window_);
                RECT r{};
                ::GetWindowRect(window_, &r);
                ::SendMessageW(window_, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&r));
                return tray->dpi();
              }),
              area);
    EXPECT_EQ(onUi([&] { return iconWidth(tray->icon()); }), ::GetSystemMetricsForDpi(SM_CXSMICON, area));
    EXPECT_TRUE(onUi([&] { return tray->connected_icon(); }));
    EXPECT_TRUE(onUi([&] { return tray->added(); }));
  });
}

TEST_F(WindowShellTest, QuitTakesTheIconThenThePageThenTheWindow) {
  runWith([&] { pageReady(); });
  EXPECT_EQ(desktop_->tray(), nullptr) << "the notification icon stayed";
  EXPECT_FALSE(::IsWindow(window_)) << "the window stayed";
  EXPECT_EQ(page_->calls.back(), "close") << "the page must close while its window still exists";
  EXPECT_FALSE(shell_->Copy("late")) << "after quitting nothing waits on the loop";
}

// NewWindowShell, through copies of webview2_probe.exe: the stand-in loader
// (bin/standins/WebView2Loader.dll) beside it, in the current folder only, or
// nowhere.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_DISPLAY(); }

  // Runs the probe from `folder` with `cwd` as its current folder; the lines it
  // reported.
  std::vector<std::string> runProbe(const fs::path& folder, const fs::path& cwd) {
    fs::path result = home_.path() / "result.txt";
    fs::remove(result);
    std::wstring exe = (folder / "webview2_probe.exe").wstring();
    std::wstring line = L"\"" + exe + L"\" \"" + result.wstring() + L"\" \"" + webview_dir_.wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, cwd.wstring().c_str(), &si,
                          &pi)) {
      ADD_FAILURE() << "could not start the probe: " << ::GetLastError();
      return {};
    }
    if (::WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
      ::TerminateProcess(pi.hProcess, 1);
      ADD_FAILURE() << "the probe did not end";
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    std::vector<std::string> lines;
    std::ifstream in(result);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  fs::path copyProbe(const std::wstring& name, bool with_loader) {
    fs::path folder = home_.path() / name;
    fs::create_directories(folder);
    fs::copy_file(wintest::ProgramFolder() / "webview2_probe.exe", folder / "webview2_probe.exe");
    if (with_loader) fs::copy_file(standin(), folder / "WebView2Loader.dll");
    return folder;
  }

  static fs::path standin() { return wintest::ProgramFolder() / "standins" / "WebView2Loader.dll"; }

  std::string calls() {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::vector<std::string> callLines() {
    std::vector<std::string> log;
    std::istringstream in(calls());
    for (std::string l; std::getline(in, l);) log.push_back(l);
    return log;
  }

  // Each of `wanted` begins a line of the runtime's record, in this order (other
  // lines may come between).
  void expectInOrder(const std::vector<std::string>& wanted) {
    auto log = callLines();
    auto at = log.begin();
    for (const std::string& want : wanted) {
      at = std::find_if(at, log.end(), [&](const std::string& l) { return l.rfind(want, 0) == 0; });
      ASSERT_TRUE(at != log.end()) << "missing or out of order: " << want << "\n" << calls();
      ++at;
    }
  }

  // No object of the runtime was released off the window's thread.
  void expectReleasesOnTheWindowsThread() {
    EXPECT_EQ(calls().find("release off the window's thread"), std::string::npos) << calls();
  }

  wintest::TempFolder home_{L"webview2"};
  fs::path webview_dir_ = home_.path() / L"数据" / L"webview";  // wide: narrow paths are the ANSI code page's
  fs::path log_ = home_.path() / "loader.log";
  wintest::ScopedEnv log_env_{L"ORVANTA_WEBVIEW2_LOG", log_.wstring()};
};

TEST_F(LoaderTest, ALoaderOnlyInTheCurrentFolderOrOnPathIsNotUsed) {
  fs::path program = copyProbe(L"program", false);
  fs::path elsewhere = home_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::copy_file(standin(), elsewhere / "WebView2Loader.dll");
  wintest::ScopedEnv path{L"PATH", elsewhere.wstring() + L";C:\\windows\\system32;C:\\windows"};
  wintest::ScopedEnv mode{L"ORVANTA_WEBVIEW2_MODE", std::wstring(L"fail:80004005")};
  auto lines = runProbe(program, elsewhere);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("无法加载 WebView2Loader.dll（应与程序在同一文件夹）"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("请重新安装 Orvanta"), std::string::npos) << lines[0];
  EXPECT_EQ(calls(), "") << "the loader in the current folder was used";
}

TEST_F(LoaderTest, AMissingRuntimeIsNamed) {
  fs::path program = copyProbe(L"program", true);
  wintest::ScopedEnv mode{L"ORVANTA_WEBVIEW2_MODE", std::wstring(L"fail:80070002")};
  auto lines = runProbe(program, home_.path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string("未找到 Microsoft Edge WebView2 运行时，请从 ") + settings::kWebView2DownloadUrl +
                          " 下载安装后再打开 Orvanta");
  std::wstring data = webview_dir_.wstring();
  std::replace(data.begin(), data.end(), L'/', L'\\');
  EXPECT_EQ(calls(), "create browser=(null) data=" + Narrow(data) + " options=none handler=set sta=1\n")
      << "the loader must get the web view's folder and run in a single-threaded apartment";
}

TEST_F(LoaderTest, OtherRefusalsCarryTheSystemsReason) {
  fs::path program = copyProbe(L"program", true);
  wintest::ScopedEnv mode{L"ORVANTA_WEBVIEW2_MODE", std::wstring(L"fail:80070005")};
  auto lines = runProbe(program, home_.path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("无法启动网页视图（CreateCoreWebView2EnvironmentWithOptions）：", 0), 0u) << lines[0];
}

TEST_F(LoaderTest, ALateFailureIsShownInTheWindow) {
  fs::path program = copyProbe(L"program", true);
  wintest::ScopedEnv mode{L"ORVANTA_WEBVIEW2_MODE", std::wstring(L"late-fail:80070002")};
  auto lines = runProbe(program, home_.path());
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "made");
  EXPECT_EQ(lines[2], "live objects: 0");
  EXPECT_EQ(lines[1], std::string("page failed: 未找到 Microsoft Edge WebView2 运行时，请从 ") +
                          settings::kWebView2DownloadUrl + " 下载安装后再打开 Orvanta");
}

// The stand-in plays the runtime: the shell's COM side end to end (creation,
// settings, the filter, the page's requests answered through the router,
// navigation kept in the origin, no new windows, the controller closed on quit).
TEST_F(LoaderTest, TheShellDrivesTheRuntimeAsDocumented) {
  fs::path program = copyProbe(L"program", true);
  wintest::ScopedEnv mode{L"ORVANTA_WEBVIEW2_MODE", std::wstring(L"fake")};
  auto lines = runProbe(program, home_.path());
  ASSERT_EQ(lines, (std::vector<std::string>{"made", "page ready", "live objects: 0"}));
  expectReleasesOnTheWindowsThread();

  std::vector<std::string> log = callLines();
  const std::string devtools = settings::kDevOverrides ? "on" : "off";
  // In this order; other lines may come between.
  const std::vector<std::string> ordered = {
      "controller parent=window",
      "background 255 11 17 32",
      "setting devtools=" + devtools,
      "setting contextmenus=" + devtools,
      "setting webmessage=off",
      "setting hostobjects=off",
      "setting statusbar=off",
      "filter * context=0",
      "navigate https://app.orvanta.invalid/",
      "navigation https://app.orvanta.invalid/ allowed",
      "finished",
      "close",
  };
  auto at = log.begin();
  for (const std::string& want : ordered) {
    at = std::find(at, log.end(), want);
    ASSERT_NE(at, log.end()) << "missing or out of order: " << want << "\n" << calls();
  }
  EXPECT_EQ(log.back(), "close") << "the controller closes while the window still exists";
  for (const std::string& want : {
           std::string("bounds 0 0 380 660"),
           std::string("visible yes"),
           std::string("answer https://app.orvanta.invalid/ 200 OK [X-Echo: ] GET /? "),
           std::string("answer https://app.orvanta.invalid/api/echo?x=1 200 OK [X-Echo: application/json] "
                       "POST /api/echo?x=1 {\"a\":\"订阅\"}"),
           std::string("answer https://tracker.example/pixel.gif 403 Forbidden "
                       "[Content-Type: text/plain; charset=utf-8] "),
           std::string("navigation https://orvanta.example/elsewhere cancelled"),
           std::string("new window javascript:alert(1) handled"),
       }) {
    EXPECT_NE(std::find(log.begin(), log.end(), want), log.end()) << "missing: " << want << "\n" << calls();
  }
}

// A request the router answers only after the window is gone: the web view ends
// it and lets go of every object of the runtime on the window's thread before it
// closes, and the late answer, dropped on the router's thread, releases nothing.
TEST_F(LoaderTest, RequestsOpenAtQuitEndOnTheWindowsThread) {
  fs::path program = copyProbe(L"program", true);
  wintest::ScopedEnv mode{L"ORVANTA_WEBVIEW2_MODE", std::wstring(L"fake:pending")};
  auto lines = runProbe(program, home_.path());
  EXPECT_EQ(lines, (std::vector<std::string>{"made", "page ready", "live objects: 0"})) << calls();
  expectInOrder({"finished", "answer https://app.orvanta.invalid/api/slow (none)", "close"});
  expectReleasesOnTheWindowsThread();
}

// ProcessFailed: after the browser process, a new environment, controller and
// page; after the page's renderer, a reload. Either way the page runs again.
TEST_F(LoaderTest, AFailedWebViewProcessBringsThePageBack) {
  struct Case {
    const wchar_t* mode;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {L"fake:browser-crash",
       {"navigate https://app.orvanta.invalid/", "process failed kind=0", "close", "create browser=",
        "controller parent=window", "navigate https://app.orvanta.invalid/", "finished", "close"}},
      {L"fake:render-crash",
       {"navigate https://app.orvanta.invalid/", "process failed kind=1", "reload", "answer https://app.orvanta.invalid/ ",
        "finished", "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.mode));
    fs::remove(log_);
    fs::path program = copyProbe(c.mode + 5, true);  // a folder per case
    wintest::ScopedEnv mode{L"ORVANTA_WEBVIEW2_MODE", std::wstring(c.mode)};
    auto lines = runProbe(program, home_.path());
    EXPECT_EQ(lines, (std::vector<std::string>{"made", "page ready", "live objects: 0"})) << calls();
    expectInOrder(c.order);
    expectReleasesOnTheWindowsThread();
  }
  // Only the browser's failure makes a new web view.
  auto log = callLines();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("create ", 0) == 0; }), 1)
      << "the renderer's failure remade the web view";
}

// app.exe itself, its start-up and router included, with the stand-in runtime:
// the page's first request gets the real page.
TEST_F(LoaderTest, TheAppServesItsPageThroughTheWebView) {
  fs::path program = home_.path() / "app";
  fs::create_directories(program);
  fs::copy_file(wintest::ProgramFolder() / "app.exe", program / "app.exe");
  fs::copy_file(standin(), program / "WebView2Loader.dll");
  wintest::ScopedEnv mode{L"ORVANTA_WEBVIEW2_MODE", std::wstring(L"fake")};
  wintest::ScopedEnv data{L"LOCALAPPDATA", (home_.path() / "data").wstring()};
  // Loopback only: no service of ours answers this pipe, no backend this port.
  wintest::ScopedEnv pipe{L"ORVANTA_PIPE", L"\\\\.\\pipe\\orv-winshell-test-" + std::to_wstring(::GetCurrentProcessId())};
  wintest::ScopedEnv bases{L"ORVANTA_DEV_API_BASES", std::wstring(L"https://127.0.0.1:9")};

  std::wstring exe = (program / "app.exe").wstring();
  std::wstring line = L"\"" + exe + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               home_.path().wstring().c_str(), &si, &pi));
  // The runtime's record is all there is to watch: looked at until the page is done.
  const auto until = std::chrono::steady_clock::now() + 60s;
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < until &&
         ::WaitForSingleObject(pi.hProcess, 50) == WAIT_TIMEOUT) {
    done = calls().find("\nfinished\n") != std::string::npos;
  }
  ::TerminateProcess(pi.hProcess, 0);
  ::WaitForSingleObject(pi.hProcess, 10000);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  ASSERT_TRUE(done) << "the page never finished:\n" << calls();
  std::string log = calls();
  EXPECT_NE(log.find("answer https://app.orvanta.invalid/ 200 OK [Content-Type: text/html"), std::string::npos) << log;
  EXPECT_NE(log.find("<!doctype html>"), std::string::npos) << log;
  EXPECT_NE(log.find("answer https://app.orvanta.invalid/api/echo?x=1 404 Not Found"), std::string::npos) << log;
}

TEST(WindowShell, WithoutTheLoaderBesideTheProgramNoWindowIsMade) {
  REQUIRE_DISPLAY();
  ASSERT_FALSE(fs::exists(wintest::ProgramFolder() / "WebView2Loader.dll")) << "the stand-in must not lie in bin/";
  app::ShellOptions options;
  options.webview_dir = (fs::temp_directory_path() / "orv-no-loader").string();
  auto made = NewWindowShell(options);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().message().find("WebView2Loader.dll"), std::string::npos) << made.error().message();
  EXPECT_EQ(::FindWindowW(L"OrvantaWindow", nullptr), nullptr) << "a window was left behind";
}

}  // namespace
}  // namespace orv::shell
