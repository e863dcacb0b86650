/*
 * Writes to standard error when the process has a handle for it, and otherwise shows an error box
 * that blocks the caller until dismissed.
 */
#include <windows.h>

#include <cstdio>

#include "app/shell.h"
#include "base/wide.h"
#include "shell/core/start_failure.h"

namespace orv::shell {

void ReportStartFailure(const std::string& text) {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  // GetStdHandle gives null when the process has no such handle and INVALID_HANDLE_VALUE when the
  // call fails.
  if (err != nullptr && err != INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    return;
  }
  ::MessageBoxW(nullptr, Widen(text).c_str(), Widen(app::kAppName).c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace orv::shell
