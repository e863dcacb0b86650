// Changing the process environment, on every system.
#pragma once

#include <string>

#include "base/error.h"

namespace orv {

Error SetEnv(const std::string& name, const std::string& value);
Error UnsetEnv(const std::string& name);

}  // namespace orv
