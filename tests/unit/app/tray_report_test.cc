// The tray's report item: the file lands in the report folder, that folder is
// opened and a notice names the file; a failure is a notice too.
#include "app/tray_report.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/utf8_path.h"
#include "unit/app/controller/controller_env.h"

using namespace orv;

namespace {

// Keeps what ShowFile and Notify receive, in call order. The other calls do nothing and report
// success, so they cannot disturb the export.
class RecordingShell : public app::Shell {
 public:
  Error Run() override { return {}; }
  void ShowWindow() override {}
  void SetTray(const app::TrayView&) override {}
  Error OpenURL(const std::string&) override { return {}; }
  bool Copy(const std::string&) override { return true; }
  Error ShowFile(const std::string& path) override {
    shown.push_back(path);
    return {};
  }
  // Title and text are joined with "|" so that one comparison covers both.
  void Notify(const std::string& title, const std::string& text) override { notices.push_back(title + "|" + text); }
  void Quit() override {}

  std::vector<std::string> shown;
  std::vector<std::string> notices;
};

TEST(TrayReport, WritesOpensAndSaysWhere) {
  test::ControllerEnv env;
  test::TempDir out;
  ::setenv("ORVANTA_DEV_REPORT_DIR", out.path().c_str(), 1);
  auto ctl = env.make();
  RecordingShell shell;
  // No service runs in this environment, so the export must succeed with the sentence about the
  // missing service in the file.
  app::ExportReportFromTray(Context(), *ctl, *env.store(), shell);

  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(out.path())) files.push_back(e.path().string());
  ASSERT_EQ(files.size(), 1u);
  // Comparing whole vectors checks the path and also that the shell was asked exactly once.
  EXPECT_EQ(shell.shown, files);
  ASSERT_EQ(shell.notices.size(), 1u);
  EXPECT_EQ(shell.notices[0], "问题报告已导出|已保存到 " + files[0] + "，可以把这个文件发给客服。");
  auto text = ReadWholeFile(files[0]);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("后台服务未运行：无法取得服务日志和网络状态"), std::string::npos) << *text;

  ::setenv("ORVANTA_DEV_REPORT_DIR", (out.path() / "gone").c_str(), 1);
  // The target is now a subfolder that was never created, which makes the write fail.
  app::ExportReportFromTray(Context(), *ctl, *env.store(), shell);
  ::unsetenv("ORVANTA_DEV_REPORT_DIR");
  ASSERT_EQ(shell.notices.size(), 2u);
  // Only the start is compared, because the path and the reason follow it.
  EXPECT_EQ(shell.notices[1].rfind("问题报告导出失败|写入 ", 0), 0u) << shell.notices[1];
  // Still the one entry from the first export: a failed one opens nothing.
  EXPECT_EQ(shell.shown.size(), 1u);
}

}  // namespace
