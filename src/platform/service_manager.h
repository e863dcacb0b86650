// The system's service manager: register, configure, secure, start, stop, query
// and delete a background service. Windows: the service control manager.
// POSIX: systemd (a unit file, systemctl, and a polkit rule for the access list).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/sddl.h"

namespace orv::platform {

enum class ServiceState { Stopped, StartPending, StopPending, Running, ContinuePending, PausePending, Paused };

enum class StartType { Automatic, Manual };

// The settings the installer owns. Everything else a service has (its account,
// dependencies, anything an administrator added) is left as it is by
// ChangeConfig. Services run as the system account (LocalSystem / root) with
// normal error control.
struct ServiceConfig {
  // The program's full path, without quoting: each backend writes it in its own
  // command-line syntax (Windows quotes it when it has a space or a tab).
  std::string program_path;
  std::string display_name;
  std::string description;
  StartType start_type = StartType::Automatic;
};

// Restart after failures: restart_delays[i] after failure i+1, the last delay
// for every later failure; the failure count resets after `reset_after`
// without a failure.
struct RecoveryPolicy {
  std::vector<std::chrono::seconds> restart_delays;
  std::chrono::seconds reset_after{0};
};

// An open service. Closed when destroyed.
class Service {
 public:
  virtual ~Service() = default;
  virtual Result<ServiceConfig> Config() = 0;
  virtual Error ChangeConfig(const ServiceConfig& config) = 0;
  // Replaces the service object's access list.
  virtual Error SetAccessList(const AccessList& list) = 0;
  virtual Error SetRecovery(const RecoveryPolicy& policy) = 0;
  virtual Error Start() = 0;
  // Sends the stop request and returns without waiting for the service to stop.
  virtual Error Stop() = 0;
  virtual Result<ServiceState> Query() = 0;
  virtual Error Delete() = 0;
};

// A connection to the local service manager with administrator rights.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Result<std::unique_ptr<Service>> Open(std::string_view name) = 0;
  virtual Result<std::unique_ptr<Service>> Create(std::string_view name, const ServiceConfig& config) = 0;
};

// Connects to the local service manager. Fails without administrator rights
// (POSIX: when not root) with the system's access-denied error.
Result<std::unique_ptr<ServiceManager>> ConnectServiceManager();

// Starts the installed service `name` with the rights of the caller (an
// ordinary user may, through the access list set at installation). A service
// that is already running counts as success.
Error StartInstalledService(std::string_view name);

}  // namespace orv::platform
