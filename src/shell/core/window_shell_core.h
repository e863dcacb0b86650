// A window shell over a Desktop (the system's window, tray, clipboard and message
// loop): the app's calls, which come from any thread, become work on the
// desktop's UI thread. The Windows shell is this over the Win32 desktop
// (desktop_win.cc); tests drive it over fakes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "app/shell.h"

namespace orv::shell {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Any thread. Runs `fn` on the UI thread soon, in posting order; false (and
  // `fn` dropped) once the loop has ended.
  virtual bool Post(std::function<void()> fn) = 0;
  virtual bool OnUiThread() const = 0;
  // Any thread: the system's handler for a URL already checked.
  virtual Error OpenExternal(const std::string& url) = 0;
  // Any thread: the file manager on the folder holding `path`.
  virtual Error OpenFolder(const std::string& path) = 0;

  // On the thread that made the desktop; returns after EndLoop.
  virtual Error RunLoop() = 0;

  // UI thread only, from here on.
  virtual void ShowWindow() = 0;  // shown, restored when minimised, focused
  virtual void ApplyTray(const app::TrayView& view) = 0;
  virtual bool SetClipboard(const std::string& text) = 0;
  virtual void ShowNotice(const std::string& title, const std::string& text) = 0;
  // Quitting, called in this order: the tray icon goes (it would linger in the
  // notification area until hovered), then the window and its page, then the loop.
  virtual void RemoveTray() = 0;
  virtual void CloseWindow() = 0;
  virtual void EndLoop() = 0;
};

class WindowShell : public app::Shell {
 public:
  explicit WindowShell(std::unique_ptr<Desktop> desktop);

  Error Run() override;
  void ShowWindow() override;
  void SetTray(const app::TrayView& view) override;
  Error OpenURL(const std::string& url) override;
  bool Copy(const std::string& text) override;
  Error ShowFile(const std::string& path) override;
  void Notify(const std::string& title, const std::string& text) override;
  void Quit() override;

  Desktop& desktop() { return *desktop_; }

 private:
  void applyLatestTray();

  const std::unique_ptr<Desktop> desktop_;
  // Guards tray_ and tray_posted_. SetTray posts while holding it, so it comes
  // before the desktop's own queue lock; the UI thread takes it alone.
  std::mutex tray_mu_;
  app::TrayView tray_;
  bool tray_posted_ = false;  // an apply is on its way; it takes the latest view
  std::atomic<bool> quitting_{false};
};

}  // namespace orv::shell
