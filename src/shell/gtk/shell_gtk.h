// The Linux window shell: a GtkApplication with one WebKitGTK window showing the
// page through the "orvanta:" scheme, and an AppIndicator tray icon with its menu.
#pragma once

#include <memory>
#include <optional>

#include "app/shell.h"

namespace orv::shell {

class GtkShell : public app::Shell {
 public:
  // What the tray shows right now, read back from its widgets (for tests); none
  // before the loop has built it.
  virtual std::optional<app::TrayView> TrayShown() = 0;
};

// Fails when no display can be opened.
Result<std::unique_ptr<GtkShell>> NewGtkShell(app::ShellOptions options);

}  // namespace orv::shell
