// Folder creation with every missing parent.
#pragma once

#include <string>

#include "base/error.h"

namespace orv::platform {

// Creates `path` and its missing parents with permission bits `mode`; folders
// that exist already are left as they are.
Error MakeDirs(const std::string& path, unsigned mode);

}  // namespace orv::platform
