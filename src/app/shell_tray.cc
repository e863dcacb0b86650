#include "app/controller/controller.h"
#include "app/shell.h"

namespace orv::app {

TrayView TrayViewFor(std::string_view state, std::string tooltip) {
  TrayView v;
  v.tooltip = std::move(tooltip);
  v.connected = state == kStateConnected;
  v.connect_label = v.connected ? kTrayDisconnectLabel : kTrayConnectLabel;
  // An operation under way cannot be toggled; it ends on its own.
  v.connect_enabled = state != kStateConnecting && state != kStateDisconnecting;
  return v;
}

}  // namespace orv::app
