// The headless mode: everything but the window and the tray. The page and its API
// are served on 127.0.0.1 (a free port) behind HeadlessGate, for machines without a
// display, the UI tests and the demo.
//
// Without a desktop, OpenURL and Copy cannot reach the user: OpenURL logs the URL
// and succeeds (the person at the browser sees it in the page's own link text);
// Copy keeps the text in memory (LastCopied, for tests) and logs only its length,
// since copied text can be a subscription link.
#pragma once

#include <memory>
#include <string>

#include "app/shell.h"

namespace orv::shell {

inline constexpr const char* kHeadlessReadyPrefix = "app listening ";

struct HeadlessOptions {
  app::ShellOptions shell;
  // Also write the ready line here (whole, owner-only); empty: stdout only.
  std::string url_file;
};

class HeadlessShell : public app::Shell {
 public:
  virtual std::string LastCopied() const = 0;
};

// Binds the listener (so a failure shows before start-up goes on); serving starts in Run,
// which prints "app listening http://127.0.0.1:PORT/?token=..." on stdout.
Result<std::unique_ptr<HeadlessShell>> NewHeadlessShell(HeadlessOptions options);

}  // namespace orv::shell
