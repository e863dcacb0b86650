// An in-memory service manager: one machine's worth of registered services,
// with switches to make each operation fail and a service that never stops.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/service_manager.h"

namespace orv::test {

struct FakeServiceRecord {
  platform::ServiceConfig config;
  std::string account = "LocalSystem";  // a setting the installer does not own
  platform::AccessList access;
  platform::RecoveryPolicy recovery;
  platform::ServiceState state = platform::ServiceState::Stopped;
  int config_changes = 0;
  int access_sets = 0;
  int recovery_sets = 0;
  int starts = 0;
  int stops = 0;
  int queries = 0;
  // Stop requests are ignored and the service keeps running.
  bool ignores_stop = false;
  // Queries answering "running" after a stop before it reports stopped.
  int queries_until_stopped = 0;
};

struct FakeFailures {
  Error create, read_config, change_config, set_access, set_recovery, start, query, remove;
};

class FakeMachine {
 public:
  bool admin = true;
  std::map<std::string, FakeServiceRecord> services;
  FakeFailures fail;

  // What ConnectServiceManager would give; fails without admin rights.
  Result<std::unique_ptr<platform::ServiceManager>> Connect();

  FakeServiceRecord& Install(const std::string& name, platform::ServiceState state);
};

}  // namespace orv::test
