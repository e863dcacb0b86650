// Opening a link with the user's default handler.
#pragma once

#include <string>

#include "base/error.h"

namespace orv::shell {

// The shell's "open" verb on `url`, which the caller has checked
// (CheckExternalUrl). Any thread: the call runs on a thread of its own with COM
// set up for the handlers the shell may use, and returns when it is done.
Error OpenWithShell(const std::string& url);

// File Explorer on the folder holding `path`, the file selected
// (SHOpenFolderAndSelectItems). Any thread, like OpenWithShell.
Error ShowInExplorer(const std::string& path);

}  // namespace orv::shell
