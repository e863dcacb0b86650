// Interrupts are SIGINT (Ctrl+C) and SIGTERM (kill, or the service manager's
// stop). They stay blocked in every thread and are taken with sigwait, so no
// handler runs in the middle of other work.
#include <signal.h>
#include <unistd.h>

#include "platform/console.h"

namespace orv::platform {
namespace {
sigset_t interruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void CatchInterrupts() {
  sigset_t set = interruptSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitForInterrupt() {
  sigset_t set = interruptSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

bool RedirectStderr(int fd) { return ::dup2(fd, STDERR_FILENO) >= 0; }

// Terminals here take UTF-8 as it is.
void UseUtf8ConsoleOutput() {}

}  // namespace orv::platform
