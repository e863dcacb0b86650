// One copy of the app per user. The first copy holds a lock file in the user's
// private runtime folder and listens on a Unix socket beside it; a later copy finds
// the lock taken, asks the holder to show its window and ends. This works with or
// without a session bus (GLib's own uniqueness needs one).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace orv::shell {

// $XDG_RUNTIME_DIR, else a folder of our own in /tmp (made 0700, and refused when
// another user owns it or it is not a plain folder).
Result<std::string> RuntimeDir();

class InstanceLock {
 public:
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Calls `on_show` (on a thread of its own) whenever a later copy starts.
  void ServeShowRequests(std::function<void()> on_show);

 private:
  friend Result<std::unique_ptr<InstanceLock>> ClaimInstance(const std::string&, const std::string&);
  InstanceLock(int lock_fd, int listen_fd) : lock_fd_(lock_fd), listen_fd_(listen_fd) {}

  int lock_fd_;
  int listen_fd_;
  std::atomic<bool> closing_{false};
  std::thread server_;
};

// Claims the app's single instance named `id` in `dir`. Returns the lock for the
// first copy, or nullptr when another copy holds it (that copy has then been asked
// to show its window, when it could be reached).
Result<std::unique_ptr<InstanceLock>> ClaimInstance(const std::string& dir, const std::string& id);

}  // namespace orv::shell
