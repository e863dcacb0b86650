#include "shell/core/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace orv::shell {
namespace {

// Written by the handler, read by the watcher thread. The signal mask is left
// alone: child processes (the web view's, the installer) inherit it.
int g_pipe[2] = {-1, -1};

void onSignal(int) {
  int saved = errno;
  char c = 1;
  (void)::write(g_pipe[1], &c, 1);
  errno = saved;
}

}  // namespace

void WatchQuitSignals(std::function<void()> on_quit) {
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  std::thread([on_quit = std::move(on_quit)] {
    char c;
    int seen = 0;
    while (true) {
      ssize_t n = ::read(g_pipe[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (++seen == 1) {
        std::thread(on_quit).detach();
      } else {
        std::_Exit(1);
      }
    }
  }).detach();
}

}  // namespace orv::shell
