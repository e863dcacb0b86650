// Built when installation is part of the program.
#include "bridge/bridge.h"
#include "service/commands.h"
#include "service/install/install.h"
#include "service/install/service_setup.h"

namespace orv::service {

namespace {

// Once the service is gone nothing would lift a block its kill switch kept
// after a crash.
int uninstallAll() {
  if (int rc = RunUninstall()) return rc;
  return must(bridge::RemoveKeptBlock());
}

constexpr Command kCommands[] = {
    {"install", RunInstall},
    {"uninstall", uninstallAll},
};
}  // namespace

std::span<const Command> extraCommands() { return kCommands; }

}  // namespace orv::service
