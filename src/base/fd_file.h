// Log files as C runtime descriptors, on every system: opened write-only for
// appending and never inherited by child processes, written whole.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv {

// Opens (creating with permission bits `mode`) `path` for appending; `truncate`
// empties it first.
Result<int> OpenAppendFd(const std::string& path, unsigned mode, bool truncate);
// Writes all of `bytes` (retrying short writes); false on an error.
bool WriteAllFd(int fd, std::string_view bytes);
// False when the close reported an error (data may not have been written).
bool CloseFd(int fd);
// The size of the file at `path`, if it can be read.
std::optional<std::uint64_t> FileSizeOf(const std::string& path);
// The standard error descriptor.
inline constexpr int kStderrFd = 2;
// Local broken-down time of `t`, thread-safe.
std::tm LocalTime(std::time_t t);

}  // namespace orv
