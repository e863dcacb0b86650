// Interrupt and termination requests (Ctrl+C, SIGTERM) turned into the app's own
// quit, so that stopping the app from a terminal disconnects like the tray's quit
// item. A second request ends the process at once.
#pragma once

#include <functional>

namespace orv::shell {

// Calls `on_quit` once, on a thread of its own, at the first request. Call once.
void WatchQuitSignals(std::function<void()> on_quit);

}  // namespace orv::shell
