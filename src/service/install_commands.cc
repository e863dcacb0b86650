// Built when installation is part of the program.
#include "base/logger.h"
#include "bridge/bridge.h"
#include "service/commands.h"
#include "service/install/install.h"
#include "service/install/service_setup.h"

namespace orv::service {

namespace {

// Once the service is gone nothing would lift a block its kill switch kept
// after a crash. Part of the system's clean-up, and like the rest of it a
// failure is logged without undoing the uninstall (a system without the
// filtering engine, Wine's, has no block to lift).
int uninstallAll() {
  if (int rc = RunUninstall()) return rc;
  if (Error e = bridge::RemoveKeptBlock()) log::Print("解除断网保护的拦截失败：" + e.message());
  return 0;
}

constexpr Command kCommands[] = {
    {"install", RunInstall},
    {"uninstall", uninstallAll},
};
}  // namespace

std::span<const Command> extraCommands() { return kCommands; }

}  // namespace orv::service
