// The window shell's logic that no system is needed for, built for Linux and for
// Windows alike: what the page may reach and how its requests and answers cross,
// the tray's menu and tooltip, the shell's calls from any thread, the quit order
// and the icon art. The Win32 parts have their own tests under tests/windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app/shell.h"
#include "shell/core/icon_art.h"
#include "shell/core/page_exchange.h"
#include "shell/core/page_host.h"
#include "shell/core/page_policy.h"
#include "shell/core/tray_menu.h"
#include "shell/core/window_shell_core.h"
#include "unit/shell/fake_desktop.h"

namespace orv::shell {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;

TEST(PagePolicy, TellsThePagesOriginFromEveryOther) {
  struct Case {
    const char* uri;
    bool ours;
    const char* path;
    const char* query;
    bool external;  // a new window for it opens in the browser
  };
  // Origin matching has to cover the whole authority, not a text prefix: a longer host name, an
  // added port, a user part or plain http each make the address foreign. For the page's own
  // addresses an empty path becomes "/", the fragment is dropped and the query keeps its percent
  // escapes.
  const Case cases[] = {
      {"https://app.orvanta.invalid/", true, "/", "", false},
      {"https://app.orvanta.invalid", true, "/", "", false},
      {"https://app.orvanta.invalid/api/open?url=https%3A%2F%2Fx#top", true, "/api/open", "url=https%3A%2F%2Fx", false},
      {"https://app.orvanta.invalid?a=1", true, "/", "a=1", false},
      {"https://app.orvanta.invalid.evil.example/", false, "", "", true},
      {"https://app.orvanta.invalid:8443/", false, "", "", true},
      {"https://user@app.orvanta.invalid/", false, "", "", true},
      {"http://app.orvanta.invalid/", false, "", "", true},
      {"https://orvanta.example/privacy", false, "", "", true},
      {"http://127.0.0.1:8080/", false, "", "", true},
      {"file:///C:/Windows/win.ini", false, "", "", false},
      {"javascript:alert(1)", false, "", "", false},
      {"about:blank", false, "", "", false},
  };
  for (const Case& c : cases) {
    auto target = TargetInOrigin(c.uri);
    EXPECT_EQ(target.has_value(), c.ours) << c.uri;
    // Navigation is held to the same answer as TargetInOrigin, so the view cannot load an address
    // that the request side would then refuse to serve.
    EXPECT_EQ(AllowNavigation(c.uri), c.ours) << c.uri;
    EXPECT_EQ(OpenNewWindowExternally(c.uri), c.external) << c.uri;
    if (target) {
      EXPECT_EQ(target->path, c.path) << c.uri;
      EXPECT_EQ(target->query, c.query) << c.uri;
    }
  }
  EXPECT_EQ(std::string(kPageStartUrl), std::string(kPageOrigin) + app::kStartPath);
}

TEST(PagePolicy, OpensOnlyWebAndMailLinks) {
  for (const char* ok : {"https://orvanta.example/pay?id=1", "http://orvanta.example/", "mailto:help@orvanta.example"}) {
    EXPECT_FALSE(CheckExternalUrl(ok)) << ok;
  }
  // The scheme comparison is case-sensitive, so "HTTPS:" is refused. So are a quote, a space or a
  // line break anywhere in an otherwise good web address, and the empty string.
  for (const char* bad : {"file:///C:/x.exe", "javascript:alert(1)", "HTTPS://orvanta.example/", "ms-settings:network",
                          "https://x.example/\" --flag", "https://x.example/a b", "https://x.example/\r\nx", ""}) {
    Error e = CheckExternalUrl(bad);
    // An Error is true when it holds a failure; the assertion ends the test before the message of
    // an empty one is compared.
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(e.message(), "不支持的链接") << bad;
  }
}

TEST(PageExchange, RequestAndAnswerCrossIntact) {
  PageRequest page{"POST", "https://app.orvanta.invalid/api/mode?x=%20", {{"Content-Type", "application/json"}}, "{}"};
  app::WebRequest req = ToWebRequest(page, *TargetInOrigin(page.uri));
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/mode");
  EXPECT_EQ(req.query, "x=%20");
  // The header was stored as "Content-Type", so this lookup passes only if names are matched
  // without regard to case.
  EXPECT_EQ(req.Header("content-type"), "application/json");
  EXPECT_EQ(req.body, "{}");
  // An empty method from the web view is read as GET.
  EXPECT_EQ(ToWebRequest({"", "https://app.orvanta.invalid/", {}, ""}, {"/", ""}).method, "GET");

  app::WebResponse res;
  res.status = 400;
  res.SetHeader("Content-Type", "application/json");
  res.SetHeader("Cache-Control", "no-store");
  // This header and the two after it must vanish from the answer. Headers cross as one text block
  // joined by CRLF, so a line break in a value would start a second header, and a colon in a name
  // or an empty name would change how the line is split.
  res.headers.emplace_back("X-Split", "a\r\nSet-Cookie: b=1");
  res.headers.emplace_back("Bad:Name", "v");
  res.headers.emplace_back("", "v");
  res.body = "{\"error\":\"输入格式不正确\"}\n";
  PageResponse out = ToPageResponse(res);
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(out.reason, "Bad Request");
  // CRLF stands only between headers; the last one has none after it.
  EXPECT_EQ(out.headers, "Content-Type: application/json\r\nCache-Control: no-store");
  EXPECT_EQ(out.body, res.body);

  struct Phrase {
    int status;
    const char* reason;
  };
  // Codes without a phrase of their own fall back to one for their hundred: 299 gives "Success"
  // and 499 gives "Client Error".
  for (Phrase p : {Phrase{200, "OK"}, Phrase{303, "See Other"}, Phrase{404, "Not Found"}, Phrase{405, "Method Not Allowed"},
                   Phrase{502, "Bad Gateway"}, Phrase{299, "Success"}, Phrase{499, "Client Error"}}) {
    EXPECT_EQ(ReasonPhrase(p.status), p.reason) << p.status;
  }
}

// A UI thread of its own: posted functions run there, in order.
class UiQueue {
 public:
  UiQueue() : thread_([this] { run(); }) {}
  ~UiQueue() {
    // An empty function is the end mark. It queues behind everything posted earlier, so that work
    // still runs before the join returns.
    post(nullptr);
    thread_.join();
  }
  void post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  // Each function is moved out under the lock but called after it is released, so a posted
  // function may itself call post; the mutex is not recursive and would otherwise block its own
  // thread.
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!fn) return;
      fn();
    }
  }

  std::mutex mu_;  // guards queue_
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  // Declared last because the thread starts in the constructor and uses the mutex, condition and
  // queue at once; members are built in declaration order.
  std::thread thread_;
};

// What a test waits for from other threads.
template <class T>
class Slot {
 public:
  void set(T v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
    cv_.notify_all();
  }
  // Returns a copy and leaves the value in place, so a later wait returns at once. After kWait
  // without a value it returns an empty optional, which lets a test fail rather than hang.
  std::optional<T> wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mu_;  // guards value_
  std::condition_variable cv_;
  std::optional<T> value_;
};

TEST(PageHost, ServesOffTheUiThreadAndAnswersOnIt) {
  UiQueue ui;
  Slot<std::thread::id> served_on;
  Slot<app::WebRequest> served;
  // The three callbacks are the router that answers a request, the way to post onto the UI thread,
  // and the opener for outside links.
  WebViewEvents events = PageEvents({
      [&](app::WebRequest req) {
        // Both slots are filled before the response is returned, so once the answer has arrived
        // they are known to hold values and can be dereferenced without a check.
        served_on.set(std::this_thread::get_id());
        served.set(req);
        app::WebResponse res;
        res.status = 201;
        res.SetHeader("Content-Type", "text/plain");
        res.body = "made";
        return res;
      },
      [&](std::function<void()> fn) { ui.post(std::move(fn)); },
      [](const std::string&) { return Error(); },
  });

  Slot<std::pair<PageResponse, std::thread::id>> answered;
  // The request is raised on the UI thread, so a router run inline would record that thread's id
  // and fail the comparison below.
  ui.post([&] {
    events.request({"PUT", "https://app.orvanta.invalid/api/x?y=1", {{"A", "b"}}, "body"},
                   [&](PageResponse res) { answered.set({res, std::this_thread::get_id()}); });
  });
  auto answer = answered.wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->second, ui.id()) << "answered off the UI thread";
  EXPECT_EQ(answer->first.status, 201);
  EXPECT_EQ(answer->first.reason, "Created");
  EXPECT_EQ(answer->first.headers, "Content-Type: text/plain");
  EXPECT_EQ(answer->first.body, "made");
  EXPECT_NE(*served_on.wait(), ui.id()) << "the router ran on the UI thread";
  app::WebRequest req = *served.wait();
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.path, "/api/x");
  EXPECT_EQ(req.query, "y=1");
  EXPECT_EQ(req.Header("a"), "b");
  EXPECT_EQ(req.body, "body");
}

TEST(PageHost, KeepsThePageInItsOrigin) {
  std::atomic<int> served{0};
  Slot<std::string> opened;
  std::atomic<int> opens{0};
  // Posting runs the function inline here, so there is no queue to drain before the refusal can be
  // checked.
  WebViewEvents events = PageEvents({
      [&](app::WebRequest) {
        ++served;
        return app::WebResponse{};
      },
      [](std::function<void()> fn) { fn(); },
      [&](const std::string& url) {
        ++opens;
        opened.set(url);
        return Error();
      },
  });

  // A plain optional is enough because the callback must have run by the time request returns; a
  // refusal that came later would fail the assertion.
  std::optional<PageResponse> refusal;
  events.request({"GET", "https://tracker.example/pixel.gif", {}, ""}, [&](PageResponse r) { refusal = r; });
  ASSERT_TRUE(refusal) << "a foreign request must be answered at once";
  EXPECT_EQ(refusal->status, 403);
  EXPECT_EQ(served, 0);

  EXPECT_TRUE(events.navigation("https://app.orvanta.invalid/"));
  EXPECT_FALSE(events.navigation("https://orvanta.example/"));
  EXPECT_FALSE(events.navigation("file:///C:/"));

  // Of these three only the last may reach the opener: the first is no web link, and the second is
  // the page's own origin, which is not handed to the browser.
  events.new_window("javascript:alert(1)");
  events.new_window("https://app.orvanta.invalid/other");
  events.new_window("https://orvanta.example/help");
  EXPECT_EQ(opened.wait().value_or(""), "https://orvanta.example/help");
  EXPECT_EQ(opens, 1);
}

TEST(TrayMenu, FollowsTheTrayView) {
  for (const char* state : {"idle", "connecting", "connected", "disconnecting", "failed"}) {
    app::TrayView view = app::TrayViewFor(state, "tip");
    auto items = TrayMenuItems(view);
    ASSERT_EQ(items.size(), 5u) << state;
    EXPECT_EQ(items[0], (TrayMenuItem{false, TrayCommand::kOpen, "打开 Orvanta", true})) << state;
    // The label and enabled flag come straight from the view, so the menu holds no state rules of
    // its own.
    EXPECT_EQ(items[1], (TrayMenuItem{false, TrayCommand::kToggle, view.connect_label, view.connect_enabled})) << state;
    EXPECT_TRUE(items[2].separator) << state;
    EXPECT_EQ(items[3], (TrayMenuItem{false, TrayCommand::kReport, "导出问题报告", true})) << state;
    EXPECT_EQ(items[4], (TrayMenuItem{false, TrayCommand::kQuit, "退出", true})) << state;
  }
  auto connected = TrayMenuItems(app::TrayViewFor("connected", ""));
  EXPECT_EQ(connected[1].label, "断开");
  auto connecting = TrayMenuItems(app::TrayViewFor("connecting", ""));
  EXPECT_EQ(connecting[1].label, "连接");
  EXPECT_FALSE(connecting[1].enabled);

  std::string ran;
  TrayActions actions{[&] { ran += "open "; }, [&] { ran += "toggle "; }, [&] { ran += "quit "; },
                      [&] { ran += "report "; }};
  // Command ids are not menu positions: 3 is quit and 4 is report, although the menu lists the
  // report above quit. Id 0 and unknown ids such as 99 must do nothing.
  for (unsigned id : {1u, 2u, 3u, 4u, 0u, 99u}) RunTrayCommand(id, actions);
  EXPECT_EQ(ran, "open toggle quit report ");
}

TEST(TrayMenu, TooltipsAreCutAtCharacterBoundaries) {
  const std::string emoji = "\xF0\x9F\x9A\x80";  // two UTF-16 units
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  // The limit counts UTF-16 units and includes the ellipsis. With a limit of 127, 128 letters keep
  // 126 and gain one "…". With a limit of 4, "ab" plus the emoji is 2 + 2 units and fits whole,
  // while "abc" plus the emoji is 5 and becomes "abc…".
  const Case cases[] = {
      {"Orvanta：未连接", 127, "Orvanta：未连接"},
      {std::string(127, 'a'), 127, std::string(127, 'a')},
      {std::string(128, 'a'), 127, std::string(126, 'a') + "…"},
      {"连接中连接中", 4, "连接中…"},
      {"ab" + emoji + "cd", 4, "ab…"},  // the pair would leave no room for the ellipsis
      {"ab" + emoji, 4, "ab" + emoji},
      {"abc" + emoji, 4, "abc…"},
  };
  for (const Case& c : cases) EXPECT_EQ(FitTooltip(c.text, c.max), c.want) << c.text << " / " << c.max;
}

TEST(WindowShell, QuitsInOrderOnceFromAnyThread) {
  auto owned = std::make_unique<test::FakeDesktop>();
  // The shell takes ownership on the next line; this reference stays valid for as long as the
  // shell lives.
  test::FakeDesktop& desktop = *owned;
  WindowShell shell(std::move(owned));
  std::thread quitter([&] {
    shell.Quit();
    shell.Quit();
  });
  // This call comes before Run, so the quit must be kept until the loop starts. Together with the
  // two from the other thread it may still produce just one shutdown sequence.
  shell.Quit();
  EXPECT_FALSE(shell.Run());
  quitter.join();
  EXPECT_EQ(desktop.calls(), (std::vector<std::string>{"remove tray", "close window", "end loop"}));
  EXPECT_EQ(desktop.offThreadCalls(), 0);

  // After the loop: nothing reaches the desktop and nothing waits.
  std::thread([&] {
    // The fake's Post returns false once the loop has ended, so Copy must report failure instead
    // of waiting for a result that no thread will produce. The join below would hang if any of
    // these calls waited.
    EXPECT_FALSE(shell.Copy("x"));
    shell.ShowWindow();
    shell.SetTray(app::TrayViewFor("connected", "late"));
  }).join();
  EXPECT_EQ(desktop.calls().size(), 3u);
}

TEST(WindowShell, CallsFromOtherThreadsRunOnTheUiThread) {
  auto owned = std::make_unique<test::FakeDesktop>();
  test::FakeDesktop& desktop = *owned;
  WindowShell shell(std::move(owned));
  // These results are written by the app thread and read only after its join, so they need no
  // lock.
  bool copied = false, refused_copy = true;
  Error refused, opened;
  std::thread app([&] {
    for (const char* state : {"connecting", "connected", "disconnecting", "idle"}) {
      shell.SetTray(app::TrayViewFor(state, state));
    }
    shell.ShowWindow();
    copied = shell.Copy("订阅链接");
    // The flag has no lock either. Changing it here relies on the previous Copy having brought
    // back its result, which means the UI thread is done reading it.
    desktop.clipboard_works = false;
    refused_copy = shell.Copy("again");
    refused = shell.OpenURL("file:///C:/x");
    opened = shell.OpenURL("https://orvanta.example/");
    shell.Quit();
  });
  EXPECT_FALSE(shell.Run());
  app.join();

  EXPECT_EQ(desktop.offThreadCalls(), 0);
  // Only the final view is checked, so the shell is free to skip intermediate ones.
  EXPECT_EQ(desktop.tray(), app::TrayViewFor("idle", "idle")) << "the last view wins";
  EXPECT_TRUE(copied);
  EXPECT_FALSE(refused_copy);
  EXPECT_TRUE(refused);
  EXPECT_FALSE(opened);
  auto calls = desktop.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "show"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "clipboard 订阅链接"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "open https://orvanta.example/"), calls.end());
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("open "); }), 1)
      << "the refused URL reached the desktop";
}

TEST(IconArt, DrawsTheMarkInItsColours) {
  // Pixels are stored row by row, four bytes each. In a 64-pixel icon, (32, 8) starts at byte (8 *
  // 64 + 32) * 4 = 2176.
  auto at = [](const IconPixels& p, int x, int y) {
    const std::uint8_t* px = &p.rgba[(static_cast<std::size_t>(y) * p.size + x) * 4];
    return std::array<int, 4>{px[0], px[1], px[2], px[3]};
  };
  IconPixels grey = DrawTrayIcon(64, false), amber = DrawTrayIcon(64, true);
  ASSERT_EQ(grey.rgba.size(), 64u * 64 * 4);
  EXPECT_EQ(at(grey, 0, 0)[3], 0) << "corners are transparent";
  EXPECT_EQ(at(grey, 32, 8), (std::array<int, 4>{140, 148, 166, 255})) << "on the ring, grey";
  EXPECT_EQ(at(amber, 32, 8), (std::array<int, 4>{245, 166, 36, 255})) << "on the ring, amber";
  EXPECT_EQ(at(amber, 20, 32)[3], 0) << "inside the ring, left of the chevron";
  EXPECT_EQ(at(amber, 37, 32)[3], 255) << "the chevron's tip";
  // Starting at 3 and stepping by 4 visits just the alpha bytes. ASSERT stops at the first
  // difference instead of reporting up to 4096 of them.
  for (std::size_t i = 3; i < grey.rgba.size(); i += 4) ASSERT_EQ(grey.rgba[i], amber.rgba[i]) << "one shape, two colours";

  IconPixels app = DrawAppIcon(256);
  EXPECT_EQ(at(app, 0, 0)[3], 0) << "rounded corner";
  EXPECT_EQ(at(app, 100, 128), (std::array<int, 4>{11, 17, 32, 255})) << "the page's blue inside the ring";
  EXPECT_EQ(at(app, 128, 50), (std::array<int, 4>{245, 166, 36, 255})) << "the amber ring";
  EXPECT_EQ(DrawAppIcon(16).size, 16);
}

}  // namespace
}  // namespace orv::shell
