#include "engine/config/engine_log.h"

#include "base/fd_file.h"
#include "base/logger.h"

namespace orv::engine {

EngineLog::~EngineLog() {
  if (ownsFd_) CloseFd(fd_);
}

Error EngineLog::Open(const LogConfig& config) {
  level_ = config.level;
  if (level_ == LogLevel::None) return {};
  if (config.errorPath.empty()) {
    fd_ = kStderrFd;
    return {};
  }
  Result<int> fd = OpenAppendFd(config.errorPath, 0644, false);
  if (!fd) return Error::Wrap("engine log: " + fd.error().message(), fd.error());
  fd_ = *fd;
  ownsFd_ = true;
  return {};
}

void EngineLog::Write(LogLevel level, std::string_view message) {
  if (fd_ < 0 || level < level_ || level == LogLevel::None) return;
  static const char* names[] = {"[Debug] ", "[Info] ", "[Warning] ", "[Error] "};
  std::string line = log::Prefix() + names[static_cast<int>(level)] + std::string(message) + "\n";
  std::lock_guard lock(mu_);
  WriteAllFd(fd_, line);
}

}  // namespace orv::engine
