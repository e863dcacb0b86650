// The one running tunnel: serialises "start", "stop" and "status", checks every
// configuration before it reaches the engine, remembers when the tunnel started
// and why the last start failed, and logs each transition.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ipc/records.h"

namespace orv::service {

class tunnelState {
 public:
  // `programDir` holds the engine's data files and the logs folder.
  explicit tunnelState(std::string programDir);

  // Sanitises `config`, replaces whatever runs with a new engine.
  Error start(std::string_view config);
  // Stops the engine if it runs; keeps startedAt and lastError.
  void stop();
  ipc::Status status();

  // <program folder>/logs/engine.log: the engine's own warning-level log.
  const std::string& engineLogPath() const { return engineLogPath_; }

 private:
  const std::string programDir_;
  const std::string engineLogPath_;

  // Held for the whole of start, stop and status, engine start-up included.
  // Lock order: this lock, then the bridge's own lock (taken inside bridge
  // calls); the bridge never calls back.
  std::mutex mu_;
  std::chrono::system_clock::time_point startedAt_;  // guarded by mu_
  std::string lastError_;                            // guarded by mu_
};

}  // namespace orv::service
