// Runs a system tool with an argument vector (never through a shell) and waits
// for it, bounded by a context.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orv::platform {

struct CommandOutput {
  int exit_status = 0;   // the tool's exit status; 128 + signal when it was killed
  std::string stdout_text;
};

// Runs argv[0] (an absolute path) with argv as its arguments. Standard input is
// /dev/null, standard output is captured, standard error is inherited. Errors:
// the program could not be started, or `ctx` ended first (the tool is killed).
// A non-zero exit status is not an error here; see CheckExit.
Result<CommandOutput> RunCommand(const std::vector<std::string>& argv, const Context& ctx);

// RunCommand, with a non-zero exit status turned into an error
// ("systemctl start orvanta.service: exit status 1").
Result<CommandOutput> RunChecked(const std::vector<std::string>& argv, const Context& ctx);

}  // namespace orv::platform
