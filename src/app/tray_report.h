// The tray's report item: a problem report written where the user finds it,
// its folder opened and a notice saying where it is (or why it failed).
#pragma once

#include "app/controller/controller.h"
#include "app/shell.h"
#include "app/store/store.h"
#include "base/context.h"

namespace orv::app {

// Blocks while the report is made (a few seconds at most); call it off the
// shell's thread.
void ExportReportFromTray(const Context& ctx, Controller& ctl, Store& store, Shell& shell);

// "已保存到 PATH，可以把这个文件发给客服。"
std::string ReportSavedText(const std::string& path);

}  // namespace orv::app
