// One instance's own log: "[Warning] message" lines at or above the
// document's level, to its error file (or standard error when none is named).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/config/config.h"

namespace orv::engine {

class EngineLog {
 public:
  EngineLog() = default;
  ~EngineLog();
  EngineLog(const EngineLog&) = delete;
  EngineLog& operator=(const EngineLog&) = delete;

  // Opens the file named by the config (appending); level None opens nothing.
  Error Open(const LogConfig& config);
  void Write(LogLevel level, std::string_view message);
  void Warning(std::string_view message) { Write(LogLevel::Warning, message); }
  void Info(std::string_view message) { Write(LogLevel::Info, message); }

 private:
  std::mutex mu_;  // guards fd_ writes so lines never interleave
  int fd_ = -1;
  bool ownsFd_ = false;
  LogLevel level_ = LogLevel::None;
};

}  // namespace orv::engine
