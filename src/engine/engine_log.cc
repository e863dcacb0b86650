#include "engine/engine_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/logger.h"

namespace orv::engine {

EngineLog::~EngineLog() {
  if (ownsFd_) ::close(fd_);
}

Error EngineLog::Open(const LogConfig& config) {
  level_ = config.level;
  if (level_ == LogLevel::None) return {};
  if (config.errorPath.empty()) {
    fd_ = STDERR_FILENO;
    return {};
  }
  int fd = ::open(config.errorPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoError(errno, "open engine log " + config.errorPath);
  fd_ = fd;
  ownsFd_ = true;
  return {};
}

void EngineLog::Write(LogLevel level, std::string_view message) {
  if (fd_ < 0 || level < level_ || level == LogLevel::None) return;
  static const char* names[] = {"[Debug] ", "[Info] ", "[Warning] ", "[Error] "};
  std::string line = log::Prefix() + names[static_cast<int>(level)] + std::string(message) + "\n";
  std::lock_guard lock(mu_);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace orv::engine
