// A Desktop without a system behind it: a queue the UI thread (the one that made
// it) runs in RunLoop, and a record of every call the shell made of it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/core/window_shell_core.h"

namespace orv::test {

// Functions posted from any thread wait in a queue until RunLoop, called on the constructing
// thread, takes them one at a time. EndLoop sets a flag that stops the loop and makes later posts
// fail. The remaining overrides do nothing but log a line of text, and those reserved for the UI
// thread also count callers from elsewhere, so a test can check order and thread afterwards.
class FakeDesktop : public shell::Desktop {
 public:
  bool Post(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    queue_.push_back(std::move(fn));
    cv_.notify_all();
    return true;
  }
  bool OnUiThread() const override { return std::this_thread::get_id() == ui_; }
  Error OpenExternal(const std::string& url) override {
    record("open " + url);
    return {};
  }
  Error OpenFolder(const std::string& path) override {
    record("folder " + path);
    return {};
  }

  Error RunLoop() override {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || ended_; });
        // Checked before the queue, so functions still waiting when the loop ends are dropped, not
        // run.
        if (ended_) return {};
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      // Called without the lock, because the function usually ends in uiCall, which takes the same
      // non-recursive mutex.
      fn();
    }
  }

  void ShowWindow() override { uiCall("show"); }
  void ApplyTray(const app::TrayView& view) override {
    // uiCall releases the mutex before it returns; locking first and then calling it would
    // deadlock.
    uiCall("tray " + view.tooltip);
    std::lock_guard lock(mu_);
    tray_ = view;
  }
  bool SetClipboard(const std::string& text) override {
    uiCall("clipboard " + text);
    return clipboard_works;
  }
  void ShowNotice(const std::string& title, const std::string& text) override { uiCall("notice " + title + " " + text); }
  void RemoveTray() override { uiCall("remove tray"); }
  void CloseWindow() override { uiCall("close window"); }
  void EndLoop() override {
    uiCall("end loop");
    std::lock_guard lock(mu_);
    // No notification is sent: this runs inside a function that RunLoop called, and the loop tests
    // the flag again when that function returns.
    ended_ = true;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  app::TrayView tray() const {
    std::lock_guard lock(mu_);
    return tray_;
  }
  // Calls made off the UI thread where only the UI thread may call.
  int offThreadCalls() const {
    std::lock_guard lock(mu_);
    return off_thread_;
  }

  bool clipboard_works = true;

 private:
  void uiCall(const std::string& what) {
    std::lock_guard lock(mu_);
    // A wrong thread is counted, not failed here, so the test body can assert on the total.
    if (!OnUiThread()) ++off_thread_;
    calls_.push_back(what);
  }
  void record(const std::string& what) {
    std::lock_guard lock(mu_);
    calls_.push_back(what);
  }

  const std::thread::id ui_ = std::this_thread::get_id();
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool ended_ = false;
  std::vector<std::string> calls_;
  app::TrayView tray_;
  int off_thread_ = 0;
};

}  // namespace orv::test
