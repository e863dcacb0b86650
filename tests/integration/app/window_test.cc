// The window shell on a virtual display: the real app's window and page, a second
// launch, and the tray following the controller's states through the shell.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/shell.h"
#include "integration/app/app_process.h"
#include "integration/app/virtual_display.h"
#include "shell/gtk/shell_gtk.h"
#include "support/sync.h"

using namespace orv;
using namespace std::chrono_literals;

namespace {

// The display's windows and the tray give no event to wait on: looked at until they show.
using test::Eventually;

TEST(Window, ShowsThePageAtItsFixedSizeAndStaysOneCopy) {
  test::VirtualDisplay x;
  if (x.name().empty()) GTEST_SKIP() << "Xvfb is not available (apt-get install xvfb)";
  test::AppHome home;
  test::AppProcess app(home, {}, home.env({"DISPLAY=" + x.name()}));

  std::optional<test::WindowInfo> win;
  // Looked for until it shows, or until the app has ended without it.
  ASSERT_TRUE(Eventually([&] { return (win = test::FindWindow(x.name(), "Orvanta")).has_value() || !app.running(); },
                         30s) && win)
      << "no window titled Orvanta (exit status " << app.wait(0ms).value_or(-1) << ")\n" << app.errors();
  EXPECT_EQ(win->width, app::kWindowWidth);
  EXPECT_EQ(win->height, app::kWindowHeight);

  // The bare background is one colour; the page's text and toggle bring many.
  std::string shot = home.dir() + "/window.png";
  int colours = 0;
  EXPECT_TRUE(Eventually([&] { return (colours = test::WindowColours(x.name(), win->id, shot)) > 50; }, 30s))
      << "the window shows " << colours << " colours: the page did not render";

  test::AppProcess second(home, {}, home.env({"DISPLAY=" + x.name()}));
  EXPECT_EQ(second.wait(15s), 0);
  EXPECT_TRUE(app.running());
}

TEST(Window, TrayFollowsTheControllerStates) {
  test::VirtualDisplay x;
  if (x.name().empty()) GTEST_SKIP() << "Xvfb is not available (apt-get install xvfb)";
  ::setenv("DISPLAY", x.name().c_str(), 1);
  test::AppHome home;
  app::ShellOptions options;
  options.instance_id = "net.orvanta.test.tray";
  options.webview_dir = home.dir() + "/webview";
  options.icon_dir = home.dir();
  options.serve = [](app::WebRequest) {
    app::WebResponse res;
    res.status = 404;
    return res;
  };
  auto shell = shell::NewGtkShell(options);
  if (!shell) GTEST_SKIP() << "GTK cannot open the display: " << shell.error().message();

  std::vector<std::string> failures;
  std::thread driver([&] {
    auto shown = [&](const app::TrayView& want) {
      return Eventually([&] { return (*shell)->TrayShown() == std::optional(want); }, 10s);
    };
    if (!shown(app::TrayView{})) failures.push_back("start");
    for (const char* state : {"connecting", "connected", "disconnecting", "failed", "idle"}) {
      app::TrayView want = app::TrayViewFor(state, std::string("Orvanta：") + state);
      (*shell)->SetTray(want);  // from a thread that is not GTK's
      if (!shown(want)) failures.push_back(state);
    }
    (*shell)->Quit();
  });
  EXPECT_FALSE((*shell)->Run());
  driver.join();
  EXPECT_TRUE(failures.empty()) << "tray did not follow: " << ::testing::PrintToString(failures);
}

}  // namespace
