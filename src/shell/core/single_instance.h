// One copy of the app per user. The first copy holds a lock and listens for later
// copies; a later copy finds the lock taken, asks the holder to show its window and
// ends. POSIX: a lock file in the user's private runtime folder and a Unix socket
// beside it (this works with or without a session bus; GLib's own uniqueness needs
// one). Windows: a named mutex in the session's namespace and a named pipe.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace orv::shell {

// A private folder of the user for short-lived files. POSIX: $XDG_RUNTIME_DIR, else
// a folder of our own in /tmp (made 0700, and refused when another user owns it or
// it is not a plain folder). Windows: the user's temporary folder.
Result<std::string> RuntimeDir();

class InstanceLock {
 public:
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Calls `on_show` (on a thread of its own) whenever a later copy starts.
  void ServeShowRequests(std::function<void()> on_show);

  struct Held;  // the system's objects, per OS

 private:
  friend Result<std::unique_ptr<InstanceLock>> ClaimInstance(const std::string&, const std::string&);
  explicit InstanceLock(std::unique_ptr<Held> held);

  std::unique_ptr<Held> held_;
};

// Claims the app's single instance named `id`: POSIX keeps its lock and socket in
// `dir`; Windows names its mutex and pipe after `id` and the logon session, and
// ignores `dir`. Returns the lock for the first copy, or nullptr when another copy
// holds it (that copy has then been asked to show its window, when it could be
// reached).
Result<std::unique_ptr<InstanceLock>> ClaimInstance(const std::string& dir, const std::string& id);

}  // namespace orv::shell
