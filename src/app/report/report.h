// A problem report the user can send to support: one text file with the
// versions, the connection, a fresh latency probe of the current node, the
// service's part (its log and the host's network as it sees them) and the
// newest part of the app's log, with private values taken out. Nothing is
// sent anywhere; the file is written where the user finds it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "app/controller/controller.h"
#include "app/store/store.h"
#include "base/context.h"
#include "base/error.h"

namespace orv::app {

// Newest part of app.log in a report.
inline constexpr std::size_t kReportAppLogTail = 128 * 1024;
// What is kept of the service's answer, whatever it sends.
inline constexpr std::size_t kReportServiceCap = 256 * 1024;
// The report's file name: kReportFilePrefix + local time + ".txt".
inline constexpr const char* kReportFilePrefix = "orvanta-report-";

// The report's text, private values replaced by placeholders. Asks the service
// for its part and measures the current node, never starting the service.
std::string MakeReport(const Context& ctx, Controller& ctl, Store& store);

// Writes `text` into `dir` under a new name; the file's full path.
Result<std::string> SaveReport(const std::string& text, const std::string& dir);

// MakeReport, then SaveReport into the user's desktop (else downloads, else
// home; a dev build's ORVANTA_DEV_REPORT_DIR first). The file's full path.
Result<std::string> ExportReport(const Context& ctx, Controller& ctl, Store& store);

}  // namespace orv::app
