/*
 * Builds the indicator and its menu once in the constructor, then changes them in place through
 * Apply. Menu items call straight into the stored actions_, and Shown reads the state back from
 * the widgets rather than from a saved view, so it reports what was really set.
 */
#include "shell/gtk/gtk_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace orv::shell {
namespace {

// The item keeps the `action` pointer, not a copy, so the function must stay at the same address
// for as long as the item can be activated. The constructor passes members of actions_, which is
// const in a class that cannot be copied.
GtkWidget* addItem(GtkWidget* menu, const char* label, const std::function<void()>* action) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  g_signal_connect(item, "activate",
                   G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                     const auto& fn = *static_cast<const std::function<void()>*>(p);
                     // An action left empty makes its item do nothing; calling an empty
                     // std::function would throw.
                     if (fn) fn();
                   }),
                   const_cast<std::function<void()>*>(action));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

}  // namespace

GtkTray::GtkTray(const std::string& id, TrayIconFiles icons, TrayActions actions)
    : icons_(std::move(icons)), actions_(std::move(actions)) {
  indicator_ = app_indicator_new(id.c_str(), icons_.idle.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  menu_ = gtk_menu_new();
  GtkWidget* open = addItem(menu_, app::kTrayOpenLabel, &actions_.open);
  // Kept in a member because its label and sensitivity change with each view; the other items stay
  // as built.
  connect_item_ = addItem(menu_, app::kTrayConnectLabel, &actions_.toggle);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
  addItem(menu_, app::kTrayReportLabel, &actions_.report);
  addItem(menu_, app::kTrayQuitLabel, &actions_.quit);
  gtk_widget_show_all(menu_);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  // Indicators have no left-click event of their own; hosts that support it send
  // the secondary activation (a middle or left click), which opens the window.
  app_indicator_set_secondary_activate_target(indicator_, open);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  // Brings the title, icon and connect item in line with a default view before the first real one
  // arrives.
  Apply(app::TrayView{});
}

void GtkTray::Apply(const app::TrayView& view) {
  // Indicators have no tooltip; the title is what hosts show in its place.
  app_indicator_set_title(indicator_, view.tooltip.c_str());
  const std::string& icon = view.connected ? icons_.connected : icons_.idle;
  // The last argument is the icon's description for accessibility, so the tooltip text serves
  // there too.
  app_indicator_set_icon_full(indicator_, icon.c_str(), view.tooltip.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(connect_item_), view.connect_label.c_str());
  gtk_widget_set_sensitive(connect_item_, view.connect_enabled);
}

app::TrayView GtkTray::Shown() const {
  app::TrayView v;
  const char* title = app_indicator_get_title(indicator_);
  v.tooltip = title != nullptr ? title : "";
  const char* icon = app_indicator_get_icon(indicator_);
  // Compares the text of the icon names, so the result tells the two states apart only while
  // icons_.connected and icons_.idle differ.
  v.connected = icon != nullptr && icons_.connected == icon;
  v.connect_label = gtk_menu_item_get_label(GTK_MENU_ITEM(connect_item_));
  v.connect_enabled = gtk_widget_get_sensitive(connect_item_);
  return v;
}

}  // namespace orv::shell
