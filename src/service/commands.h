// Command words the build adds beyond "debug" (installation and removal).
#pragma once

#include <span>
#include <string_view>

namespace orv::service {

struct Command {
  std::string_view word;
  int (*run)();  // returns the exit status
};

std::span<const Command> extraCommands();

}  // namespace orv::service
