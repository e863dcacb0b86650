// Console control events (Ctrl+C, Ctrl+Break, the console window closing, log-off,
// shut-down) arrive on a thread the system makes for the handler.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "shell/core/quit_signals.h"

namespace orv::shell {
namespace {

// Set once before the handler is installed; read only by the handler.
std::function<void()>* g_on_quit = nullptr;
std::atomic<int> g_requests{0};

BOOL WINAPI onControl(DWORD) {
  if (g_requests.fetch_add(1) == 0) {
    std::thread(*g_on_quit).detach();
    return TRUE;
  }
  std::_Exit(1);
}

}  // namespace

void WatchQuitSignals(std::function<void()> on_quit) {
  g_on_quit = new std::function<void()>(std::move(on_quit));  // lives as long as the process
  ::SetConsoleCtrlHandler(onControl, TRUE);
}

}  // namespace orv::shell
