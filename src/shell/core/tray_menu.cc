#include "shell/core/tray_menu.h"

namespace orv::shell {
namespace {

// Length in bytes of the UTF-8 sequence starting with `lead` (1 for a stray byte,
// which then counts as one replacement character, as the conversion makes it).
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

}  // namespace

std::vector<TrayMenuItem> TrayMenuItems(const app::TrayView& view) {
  return {
      {false, TrayCommand::kOpen, app::kTrayOpenLabel, true},
      {false, TrayCommand::kToggle, view.connect_label, view.connect_enabled},
      {true, TrayCommand::kOpen, "", true},
      {false, TrayCommand::kReport, app::kTrayReportLabel, true},
      {false, TrayCommand::kQuit, app::kTrayQuitLabel, true},
  };
}

void RunTrayCommand(unsigned command, const TrayActions& actions) {
  const std::function<void()>* action = nullptr;
  switch (static_cast<TrayCommand>(command)) {
    case TrayCommand::kOpen: action = &actions.open; break;
    case TrayCommand::kToggle: action = &actions.toggle; break;
    case TrayCommand::kQuit: action = &actions.quit; break;
    case TrayCommand::kReport: action = &actions.report; break;
  }
  if (action != nullptr && *action) (*action)();
}

std::string FitTooltip(std::string_view text, std::size_t max_units) {
  constexpr std::string_view kEllipsis = "…";  // one unit
  // Byte offsets where each character starts, with the units used before it.
  std::size_t units = 0, at = 0, keep = 0;
  while (at < text.size()) {
    std::size_t len = std::min(sequenceLength(static_cast<unsigned char>(text[at])), text.size() - at);
    std::size_t need = len == 4 ? 2 : 1;
    if (units + need > max_units) break;
    units += need;
    at += len;
    if (units + 1 <= max_units) keep = at;  // room left here for the ellipsis
  }
  if (at >= text.size()) return std::string(text);
  if (max_units == 0) return {};
  return std::string(text.substr(0, keep)) + std::string(kEllipsis);
}

}  // namespace orv::shell
