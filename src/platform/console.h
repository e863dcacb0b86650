// Console facilities of a long-running program: the interrupt notification
// (Ctrl+C, or the system asking the process to end) and its standard error.
#pragma once

namespace orv::platform {

// Routes interrupts to WaitForInterrupt instead of ending the process. Call
// before any thread starts, so every thread inherits the arrangement.
void CatchInterrupts();

// Blocks until an interrupt arrives (one pending interrupt is kept).
void WaitForInterrupt();

// Makes the process's standard error write to `fd` (which stays open).
bool RedirectStderr(int fd);

// Our lines are UTF-8; a Windows console shows bytes in its own code page
// unless told otherwise, which turns every Chinese message into noise.
void UseUtf8ConsoleOutput();

}  // namespace orv::platform
