// The window shell lives in a module beside the executable: a headless app needs
// neither the module nor any toolkit, and a window start without a usable module
// ends with the reason instead of a window.
#include <gtest/gtest.h>

#include <filesystem>

#include "integration/app/app_process.h"

using namespace orv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A copy of the app alone in a folder of `home`, with `module` beside it as the
// window shell when given.
std::string lonelyApp(const test::AppHome& home, const std::string& module = {}) {
  fs::path dir = fs::path(home.dir()) / "bin";
  fs::create_directory(dir);
  fs::copy_file(fs::path(std::getenv("ORVANTA_BIN_DIR")) / "app", dir / "app");
  if (!module.empty()) fs::copy_file(module, dir / "orvanta-shell-gtk.so");
  return (dir / "app").string();
}

TEST(ShellModule, AHeadlessAppRunsWithoutItAndMapsNoToolkit) {
  test::AppHome home;
  test::AppProcess app(home, {"--headless"}, home.env(), lonelyApp(home));
  ASSERT_TRUE(app.url()) << "no ready line; standard error: " << app.errors();
  std::string maps = test::ReadFile("/proc/" + std::to_string(app.pid()) + "/maps");
  for (const char* lib : {"libgtk-3", "libwebkit2gtk", "libjavascriptcore", "libayatana-appindicator", "libglib-2.0"}) {
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is mapped";
  }
}

TEST(ShellModule, AWindowStartWithoutAUsableModuleEndsWithTheReason) {
  struct Case {
    const char* what;
    std::string module;
    const char* reason;
  };
  const Case cases[] = {
      {"missing", "", "cannot open shared object file"},
      {"built for another interface", WRONG_INTERFACE_MODULE, "接口版本为 0，本程序需要"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::AppHome home;
    test::AppProcess app(home, {}, home.env({"DISPLAY=:0"}), lonelyApp(home, c.module));
    EXPECT_EQ(app.wait(15s), 1);
    std::string errors = app.errors();
    EXPECT_NE(errors.find("orvanta-shell-gtk.so"), std::string::npos) << errors;
    EXPECT_NE(errors.find(c.reason), std::string::npos) << errors;
    EXPECT_NE(test::ReadFile(home.appLog()).find(c.reason), std::string::npos) << "not in the log";
  }
}

}  // namespace
