/*
 * Runs the tray's export from start to finish: the report is made and saved, its folder opened,
 * and the user told the outcome by a notice, with each outcome also logged.
 */
#include "app/tray_report.h"

#include "app/report/report.h"
#include "base/logger.h"

namespace orv::app {

std::string ReportSavedText(const std::string& path) {
  std::string text = kReportSavedText;
  return text.replace(text.find("%s"), 2, path);
}

void ExportReportFromTray(const Context& ctx, Controller& ctl, Store& store, Shell& shell) {
  auto path = ExportReport(ctx, ctl, store);
  if (!path) {
    log::Print(std::string(kReportFailedTitle) + "：" + path.error().message());
    shell.Notify(kReportFailedTitle, path.error().message());
    return;
  }
  log::Print("问题报告已保存到 " + *path);
  // Only logged, since the file is already saved and the notice below still names its path.
  if (Error e = shell.ShowFile(*path)) log::Print("无法打开报告所在的文件夹：" + e.message());
  shell.Notify(kReportSavedTitle, ReportSavedText(*path));
}

}  // namespace orv::app
