// The tray icon (Ayatana AppIndicator) and its menu: open, connect, separator,
// export a problem report, quit. Touch only on the GTK thread.
#pragma once

#include <functional>
#include <string>

#include "app/shell.h"
#include "shell/gtk/tray_icons.h"
#include "shell/core/tray_menu.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace orv::shell {

class GtkTray {
 public:
  GtkTray(const std::string& id, TrayIconFiles icons, TrayActions actions);
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  void Apply(const app::TrayView& view);
  // Read back from the indicator and the menu.
  app::TrayView Shown() const;

 private:
  const TrayIconFiles icons_;
  const TrayActions actions_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* connect_item_ = nullptr;
};

}  // namespace orv::shell
