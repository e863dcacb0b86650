// Interrupts are the console's Ctrl+C, Ctrl+Break and close events. The
// handler runs on a thread the system starts for it; it only signals.
#include <windows.h>

#include <io.h>

#include "platform/console.h"

namespace orv::platform {
namespace {

// Auto-reset: one pending interrupt is kept for the next wait.
HANDLE interruptEvent() {
  static HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return event;
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      SetEvent(interruptEvent());
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void CatchInterrupts() {
  interruptEvent();
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void WaitForInterrupt() { WaitForSingleObject(interruptEvent(), INFINITE); }

// _dup2 also points the process's standard error handle at the file, so
// writes that bypass the C runtime land there too.
bool RedirectStderr(int fd) {
  if (_dup2(fd, 2) != 0) return false;
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(2));
  if (h != INVALID_HANDLE_VALUE) SetStdHandle(STD_ERROR_HANDLE, h);
  return true;
}

void UseUtf8ConsoleOutput() { SetConsoleOutputCP(CP_UTF8); }

}  // namespace orv::platform
