// Whole-file replacement that survives a crash: the new bytes reach the disk
// before the rename, so the target is always either the old or the new file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::platform {

// Creates or truncates `path` (permission bits `mode` when created), writes `data`
// and flushes it to the disk before returning.
Error WriteFileSynced(const std::string& path, std::string_view data, unsigned mode);

// Renames `from` onto `to`, replacing an existing file. (Not ReplaceFile: that
// is a macro of windows.h.)
Error RenameReplacing(const std::string& from, const std::string& to);

}  // namespace orv::platform
