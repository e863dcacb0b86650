// The service's part of a problem report ("report"): what only the privileged
// side can see. Only reads; bounded in time and in size.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "ipc/records.h"

namespace orv::service {

// Newest part of service.log carried in a report.
inline constexpr std::size_t kReportLogTail = 128 * 1024;
// The whole part is cut to this.
inline constexpr std::size_t kMaxReport = 256 * 1024;
// Gathering that takes longer is abandoned; the answer says so.
inline constexpr auto kReportLimit = std::chrono::seconds(5);

struct reportSources {
  std::function<ipc::Status()> status;
  std::function<std::string()> host;  // bridge::DescribeHost of the adapter
  std::string logPath;                // <program folder>/logs/service.log
};

// Versions and OS, the tunnel's state with the last start's failure, the
// host's network, then the log's newest part; at most kMaxReport bytes.
std::string serviceReport(const reportSources& src);

// serviceReport on a thread of its own, waited for at most `limit`; past it
// the answer is a line saying the gathering did not finish.
std::string boundedReport(reportSources src, std::chrono::milliseconds limit);

}  // namespace orv::service
