// Built when installation is part of the program.
#include "service/commands.h"
#include "service/install/install.h"

namespace orv::service {

namespace {
constexpr Command kCommands[] = {
    {"install", RunInstall},
    {"uninstall", RunUninstall},
};
}  // namespace

std::span<const Command> extraCommands() { return kCommands; }

}  // namespace orv::service
