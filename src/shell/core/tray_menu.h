// The tray's menu as data, for shells that build it from a list: open, connect,
// a separator, export a problem report, quit, with the connect item's label and state from the TrayView.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell.h"

namespace orv::shell {

// Also the menu items' command ids: never 0, which a menu reports for "nothing".
enum class TrayCommand : unsigned { kOpen = 1, kToggle = 2, kQuit = 3, kReport = 4 };

struct TrayMenuItem {
  bool separator = false;
  TrayCommand command = TrayCommand::kOpen;  // not for a separator
  std::string label;
  bool enabled = true;

  bool operator==(const TrayMenuItem&) const = default;
};

std::vector<TrayMenuItem> TrayMenuItems(const app::TrayView& view);

struct TrayActions {
  std::function<void()> open;
  std::function<void()> toggle;
  std::function<void()> quit;
  std::function<void()> report;
};

// Calls the action of `command`; unknown ids do nothing.
void RunTrayCommand(unsigned command, const TrayActions& actions);

// `text` cut to at most `max_units` UTF-16 code units, never inside a character,
// ending in "…" when cut (a tray tooltip has room for 127).
std::string FitTooltip(std::string_view text, std::size_t max_units);

}  // namespace orv::shell
