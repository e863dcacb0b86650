// Built while installation is not part of the program: no extra words.
#include "service/commands.h"

namespace orv::service {

std::span<const Command> extraCommands() { return {}; }

}  // namespace orv::service
