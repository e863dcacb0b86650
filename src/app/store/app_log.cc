#include "app/store/app_log.h"

#include "base/logger.h"

namespace orv::app {

Error setupLog(const std::string& data_dir) {
  auto file = log::OpenLogFile(data_dir + "/" + kAppLogFile, 0600);
  if (!file) return file.error();
  log::SetOutput(*file);
  return {};
}

}  // namespace orv::app
