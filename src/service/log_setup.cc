#include "service/log_setup.h"

#include <filesystem>
#include <system_error>

#include "base/logger.h"
#include "base/utf8_path.h"
#include "platform/console.h"

namespace orv::service {

void setupLog(const std::string& programDir, bool toFileOnly) {
  const std::string dir = programDir + "/logs";
  std::error_code ignored;
  std::filesystem::create_directories(PathFromUtf8(dir), ignored);
  auto file = log::OpenLogFile(logPath(programDir));
  if (!file) return;
  if (toFileOnly) {
    log::SetOutput(*file);
    platform::RedirectStderr((*file)->fd());
  } else {
    log::SetOutput(std::make_shared<log::MultiWriter>(
        std::vector<std::shared_ptr<log::Writer>>{log::Stderr(), *file}));
  }
}

std::string logPath(const std::string& programDir) { return programDir + "/logs/service.log"; }

}  // namespace orv::service
