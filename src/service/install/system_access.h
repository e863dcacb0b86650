// Everything installation and removal reach in the system, gathered so tests
// can hand in fakes and a clock of their own.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "platform/network_profiles.h"
#include "platform/service_manager.h"

namespace orv::service {

struct SystemAccess {
  std::function<Result<std::unique_ptr<platform::ServiceManager>>()> connect;
  std::unique_ptr<platform::NetworkProfileStore> profiles;
  std::function<Clock::time_point()> now;
  std::function<void(Clock::duration)> sleep;
};

// The machine's own service manager, profile store and clock.
SystemAccess RealSystemAccess();

}  // namespace orv::service
