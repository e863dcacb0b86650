// Where the control channel lives, and the service's way to open it.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "platform/pipe.h"

namespace orv::ipc {

// settings::kPipePath; dev builds honour ORVANTA_PIPE.
std::string PipePath();

// Opens the channel for serving (exclusive: fails when a live service holds it).
Result<std::unique_ptr<platform::PipeListener>> Listen();

}  // namespace orv::ipc
