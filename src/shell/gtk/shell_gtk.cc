/*
 * Runs the app's window and tray on a GTK main loop and lets callers on other threads drive them.
 * NewGtkShell opens the display and writes the icon files; Run then enters the loop, where the
 * startup signal builds window and tray and the activate signal brings the window up. Outside
 * calls reach the GTK thread as closures: PostToUi where no answer is needed, RunOnUi where one
 * is, an empty optional meaning that none came. A tray view or quit asked for before the build is
 * stored and applied there.
 */
#include "shell/gtk/shell_gtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "shell/gtk/gtk_thread.h"
#include "shell/gtk/gtk_tray.h"
#include "shell/gtk/page_scheme.h"
#include "shell/gtk/tray_icons.h"

namespace orv::shell {
namespace {

constexpr auto kClipboardWait = std::chrono::seconds(5);

// The closures hold a bare this, so the object has to outlive the loop and whatever was posted to
// it. quit_requested_ is atomic because Quit sets it on the caller's thread while build reads it
// on the GTK thread.
class Gtk : public GtkShell {
 public:
  Gtk(app::ShellOptions options, TrayIconFiles icons) : options_(std::move(options)), icons_(std::move(icons)) {
    app_ = gtk_application_new(options_.instance_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app_, "startup", G_CALLBACK(+[](GApplication*, gpointer p) { static_cast<Gtk*>(p)->build(); }),
                     this);
    // The first start and every later launch that GLib passes on (over the session bus).
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer p) { static_cast<Gtk*>(p)->show(); }),
                     this);
  }

  // Blocks until the application quits. A later launch with the same instance_id also gets 0 here:
  // it hands its activation to the first copy and returns without running build.
  Error Run() override {
    int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
    if (status != 0) return Error::New("窗口程序异常结束（" + std::to_string(status) + "）");
    return {};
  }

  void ShowWindow() override {
    PostToUi([this] { show(); });
  }

  void SetTray(const app::TrayView& view) override {
    PostToUi([this, view] {
      tray_view_ = view;
      if (tray_) tray_->Apply(view);
    });
  }

  std::optional<app::TrayView> TrayShown() override {
    using Shown = std::optional<app::TrayView>;
    // Two optionals are nested here: the outer is empty when RunOnUi got no answer, the inner when
    // the tray is not built. value_or folds both into none.
    return RunOnUi<Shown>([this]() -> Shown { return tray_ ? Shown(tray_->Shown()) : std::nullopt; }).value_or(std::nullopt);
  }

  Error OpenURL(const std::string& url) override {
    // The closure returns the error text, and an empty string means success. It owns a copy of
    // url, so it does not depend on the caller's string.
    auto err = RunOnUi<std::string>([url] {
      GError* e = nullptr;
      if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &e)) return std::string();
      std::string text = e != nullptr ? e->message : "无法打开链接";
      g_clear_error(&e);
      return text;
    });
    if (!err) return Error::New("无法打开链接");
    return err->empty() ? Error() : Error::New(*err);
  }

  bool Copy(const std::string& text) override {
    return RunOnUi<bool>(
               [text] {
                 GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
                 if (clipboard == nullptr) return false;
                 gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
                 return true;
               },
               kClipboardWait)
        .value_or(false);
  }

  // The path has to be absolute: "/data/logs/a.txt" gives the folder "/data/logs", while a bare
  // "a.txt" stays whole and g_filename_to_uri refuses it, so that message comes back as the error.
  Error ShowFile(const std::string& path) override {
    // The folder, not the file: the file's own handler would open the text.
    std::string folder = path.substr(0, path.find_last_of('/'));
    auto err = RunOnUi<std::string>([folder] {
      GError* e = nullptr;
      gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &e);
      if (uri != nullptr && g_app_info_launch_default_for_uri(uri, nullptr, &e)) {
        g_free(uri);
        return std::string();
      }
      g_free(uri);
      std::string text = e != nullptr ? e->message : "无法打开文件夹";
      g_clear_error(&e);
      return text;
    });
    if (!err) return Error::New("无法打开文件夹");
    return err->empty() ? Error() : Error::New(*err);
  }

  void Notify(const std::string& title, const std::string& text) override {
    PostToUi([this, title, text] {
      GNotification* n = g_notification_new(title.c_str());
      g_notification_set_body(n, text.c_str());
      // The fixed id makes a new notification replace the one before it instead of piling up.
      g_application_send_notification(G_APPLICATION(app_), "report", n);
      g_object_unref(n);
    });
  }

  void Quit() override {
    quit_requested_ = true;
    PostToUi([this] { g_application_quit(G_APPLICATION(app_)); });
  }

 private:
  // GLib's "startup": once, in the first copy, before the first "activate".
  void build() {
    // Hidden windows must not end the app; only the quit item does.
    g_application_hold(G_APPLICATION(app_));
    buildWindow();
    tray_.emplace(options_.instance_id, icons_,
                  TrayActions{[this] { show(); }, options_.on_toggle, options_.on_quit, options_.on_report});
    tray_->Apply(tray_view_);  // a change that came before the loop ran
    if (quit_requested_) g_application_quit(G_APPLICATION(app_));
  }

  void buildWindow() {
    window_ = gtk_application_window_new(app_);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, app::kWindowTitle);
    gtk_window_set_default_size(w, app::kWindowWidth, app::kWindowHeight);
    // A window that cannot be resized follows its size request rather than the default size, so
    // this call is what keeps it from shrinking to its content.
    gtk_widget_set_size_request(window_, app::kWindowWidth, app::kWindowHeight);
    // Fixed size: window managers then offer no maximise either.
    gtk_window_set_resizable(w, FALSE);
    if (GdkPixbuf* icon = NewAppIcon()) {
      gtk_window_set_icon(w, icon);
      g_object_unref(icon);
    }
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* win, GdkEvent*, gpointer) -> gboolean {
                       gtk_widget_hide(win);  // closing only hides; the tray stays
                       // TRUE stops GTK's default handler, which would destroy the window and
                       // leave window_ dangling for the next show.
                       return TRUE;
                     }),
                     nullptr);

    std::string cache = options_.webview_dir + "/cache";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", options_.webview_dir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // The page's files come from the app's memory: a cache would only hold copies.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Has to come before the load below, or the view would have no handler for the start address.
    RegisterPageScheme(context, options_.serve);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    // One small page: GPU compositing shows nothing more and, on software GL, costs
    // the web view's process about 60 MB.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_object_unref(context);
    const GdkRGBA background{app::kWindowBackground[0] / 255.0, app::kWindowBackground[1] / 255.0,
                             app::kWindowBackground[2] / 255.0, app::kWindowBackground[3] / 255.0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
    gtk_container_add(GTK_CONTAINER(window_), view);
    // kStartPath has to begin with a slash, or its first characters would run into the host name
    // "app".
    std::string start = std::string(kPageOrigin) + app::kStartPath;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), start.c_str());
    gtk_widget_show_all(window_);
  }

  // Does nothing before build. Afterwards it covers three cases in turn: a window hidden by
  // closing, one minimised, and one behind others.
  void show() {
    if (window_ == nullptr) return;
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  }

  const app::ShellOptions options_;
  const TrayIconFiles icons_;
  GtkApplication* app_ = nullptr;
  // GTK thread only.
  GtkWidget* window_ = nullptr;
  std::optional<GtkTray> tray_;
  app::TrayView tray_view_;  // the latest asked for
  std::atomic<bool> quit_requested_{false};
};

}  // namespace

Result<std::unique_ptr<GtkShell>> NewGtkShell(app::ShellOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return Error::New("无法打开显示：没有图形界面（可用 --headless）");
  // Reads icon_dir while options is still whole; the move into Gtk comes after.
  auto icons = WriteTrayIcons(options.icon_dir);
  if (!icons) return icons.error();
  return std::unique_ptr<GtkShell>(new Gtk(std::move(options), std::move(*icons)));
}

}  // namespace orv::shell
