// The one running tunnel: serialises "start" and "stop", checks every
// configuration before it reaches the engine, remembers when the tunnel started
// and why the last start failed, and logs each transition. "status" never waits
// for a start's slow part (checking the document, reading the engine's lists,
// looking up the nodes' names), and stop and shutdown end a start in progress.
// The tunnel being replaced runs until the new one is ready, and its kill
// switch's block stays until the new tunnel is in: a start, even a failed
// one, never opens the host; only stop does.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "ipc/records.h"

namespace orv::service {

class tunnelState {
 public:
  // `programDir` holds the engine's data files and the logs folder.
  explicit tunnelState(std::string programDir);

  // Sanitises `config`, replaces whatever runs with a new engine.
  // `after`, when given, receives the state as this start leaves it, taken
  // before another start or stop can change it.
  Error start(std::string_view config, ipc::Status* after = nullptr);
  // Stops the engine if it runs; keeps startedAt and lastError.
  void stop();
  ipc::Status status();
  // Ends a start in progress and every later one, then stops the tunnel.
  void shutdown();

  // <program folder>/logs/engine.log: the engine's own warning-level log.
  const std::string& engineLogPath() const { return engineLogPath_; }

 private:
  void fail(const std::string& logPrefix, const Error& e);

  const std::string programDir_;
  const std::string engineLogPath_;
  const Context life_ = Context().WithCancel();  // cancelled by shutdown

  std::mutex attemptMu_;
  Context attempt_;  // guarded by attemptMu_: the start in progress, cancelled by stop

  // Lock order: opMu_, then mu_, then the bridge's own lock (taken inside
  // bridge calls); the bridge never calls back.
  // opMu_ is held for the whole of start and stop (one operation at a time);
  // status does not take it.
  std::mutex opMu_;
  // mu_ is held briefly: by status, and around each change of the running
  // engine (stopping it, launching a prepared one) with the fields it guards,
  // so status never sees a half-made change.
  std::mutex mu_;
  std::chrono::system_clock::time_point startedAt_;  // guarded by mu_
  std::string lastError_;                            // guarded by mu_
};

}  // namespace orv::service
