// Telling the person who started the app why it could not start, after the log
// has taken standard error's place. POSIX: standard error. Windows: standard
// error when the app has one (started from a console or a test), else a message
// box, since a window program started from Explorer has nowhere else to say it.
#pragma once

#include <string>

namespace orv::shell {

void ReportStartFailure(const std::string& text);

}  // namespace orv::shell
