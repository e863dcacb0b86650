// Running as a service of the system's service manager: reporting our states
// and taking its controls.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace orv::platform {

// PowerResume: the machine woke from sleep (Windows' power event
// PBT_APMRESUMEAUTOMATIC); systemd has none.
enum class ServiceControl { Stop, Shutdown, PowerResume, End };

// The service's line to the manager while it runs.
class ServiceSession {
 public:
  virtual ~ServiceSession() = default;
  virtual void ReportStartPending() = 0;
  virtual void ReportRunning() = 0;  // accepting Stop, Shutdown and power events
  virtual void ReportStopPending() = 0;
  // Blocks until the manager sends a control we act on; End when it goes away.
  virtual ServiceControl NextControl() = 0;
};

// Runs `execute` as the service `name` and returns its exit code. Fails at once,
// without calling `execute`, when the manager did not start this process.
// Call before any thread starts.
Result<int> RunService(const std::string& name, const std::function<int(ServiceSession&)>& execute);

}  // namespace orv::platform
