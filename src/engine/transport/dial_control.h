// Runs the process-wide dial-control hook (engine.h, SetDialControl) for a
// socket that is about to connect.
#pragma once

#include <string_view>

#include "base/error.h"

namespace orv::engine {

Error RunDialControl(std::string_view network, std::string_view address, int fd);

}  // namespace orv::engine
