#include "service/install/install.h"

#include <thread>

#include "base/logger.h"
#include "platform/process.h"
#include "service/install/service_setup.h"
#include "service/install/system_cleanup.h"

namespace orv::service {

SystemAccess RealSystemAccess() {
  return SystemAccess{
      .connect = platform::ConnectServiceManager,
      .profiles = platform::OpenNetworkProfileStore(kAdapterName),
      .now = [] { return Clock::now(); },
      .sleep = [](Clock::duration d) { std::this_thread::sleep_for(d); },
  };
}

int RunInstall() {
  log::SetOutput(log::Stderr());
  auto program = platform::ExecutablePath();
  if (!program) return must(program.error());
  auto sys = RealSystemAccess();
  return must(install(sys, *program));
}

int RunUninstall() {
  log::SetOutput(log::Stderr());
  auto sys = RealSystemAccess();
  return must(uninstall(sys));
}

}  // namespace orv::service
