// Reads a data file that a configuration names, as a regular file only: a
// symbolic link, FIFO, device or folder in its place is refused without
// blocking, and a file past `maxBytes` is refused rather than read on.
#pragma once

#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace orv::engine {

Result<std::string> ReadRegularFile(const Context& ctx, const std::string& path, std::size_t maxBytes);

}  // namespace orv::engine
