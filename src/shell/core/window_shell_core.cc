/*
 * Turns calls from any thread into closures posted to the desktop's UI thread. Most return without
 * waiting; Copy waits for its answer, while OpenURL and ShowFile call the desktop directly. Tray
 * updates are merged through tray_ and tray_posted_, so a burst costs one redraw.
 */
#include "shell/core/window_shell_core.h"

#include <chrono>
#include <condition_variable>
#include <optional>

#include "shell/core/page_policy.h"

namespace orv::shell {
namespace {

// A clipboard that another program holds open can keep us waiting; the page then
// says copying failed rather than hanging.
constexpr auto kClipboardWait = std::chrono::seconds(5);

// The clipboard's answer, handed from the UI thread to the caller.
struct CopyResult {
  std::mutex mu;  // guards value
  std::condition_variable cv;
  std::optional<bool> value;
};

}  // namespace

WindowShell::WindowShell(std::unique_ptr<Desktop> desktop) : desktop_(std::move(desktop)) {}

Error WindowShell::Run() { return desktop_->RunLoop(); }

void WindowShell::ShowWindow() {
  desktop_->Post([this] { desktop_->ShowWindow(); });
}

void WindowShell::SetTray(const app::TrayView& view) {
  std::lock_guard lock(tray_mu_);
  tray_ = view;
  if (tray_posted_) return;
  // Views A, B and C set before the UI thread gets to run lead to one apply, showing C. A refused
  // post leaves the flag false, so the next call tries again.
  tray_posted_ = desktop_->Post([this] { applyLatestTray(); });
}

void WindowShell::applyLatestTray() {
  app::TrayView view;
  {
    std::lock_guard lock(tray_mu_);
    view = tray_;
    // Cleared under the same lock as the copy: a view set after this point posts a new apply and
    // is not lost.
    tray_posted_ = false;
  }
  desktop_->ApplyTray(view);
}

Error WindowShell::OpenURL(const std::string& url) {
  if (Error e = CheckExternalUrl(url)) return e;
  return desktop_->OpenExternal(url);
}

Error WindowShell::ShowFile(const std::string& path) { return desktop_->OpenFolder(path); }

void WindowShell::Notify(const std::string& title, const std::string& text) {
  desktop_->Post([this, title, text] { desktop_->ShowNotice(title, text); });
}

bool WindowShell::Copy(const std::string& text) {
  // Posting and then waiting here would block the very thread that has to run the work.
  if (desktop_->OnUiThread()) return desktop_->SetClipboard(text);
  // Shared with the posted closure, which may still run after the wait below has timed out and
  // this call has returned.
  auto result = std::make_shared<CopyResult>();
  bool posted = desktop_->Post([this, text, result] {
    bool ok = desktop_->SetClipboard(text);
    std::lock_guard lock(result->mu);
    result->value = ok;
    result->cv.notify_all();
  });
  if (!posted) return false;
  std::unique_lock lock(result->mu);
  return result->cv.wait_for(lock, kClipboardWait, [&] { return result->value.has_value(); }) && *result->value;
}

void WindowShell::Quit() {
  // Only the first call gets past this, so the teardown is posted at most once.
  if (quitting_.exchange(true)) return;
  desktop_->Post([this] {
    desktop_->RemoveTray();
    desktop_->CloseWindow();
    desktop_->EndLoop();
  });
}

}  // namespace orv::shell
