// Waiting in tests on what happens rather than on the clock: a gate other
// threads wait behind, polling with a deadline for state that signals nothing,
// waiting for a process to end, and a guard that runs on every way out of a
// scope (early ASSERT returns included). Header only: any test may include it.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace orv::test {

// How long a test waits for something that normally takes milliseconds: long
// enough for a loaded machine, short enough that a hang fails fast.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(20);

// Open or closed; Wait blocks while it is closed. Safe from any thread.
class Gate {
 public:
  explicit Gate(bool open = false) : open_(open) {}
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  // True when the gate is open, or opened before `limit` passed.
  bool Wait(std::chrono::milliseconds limit = kWaitLimit) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [this] { return open_; });
  }

 private:
  mutable std::mutex mu_;  // guards open_
  mutable std::condition_variable cv_;
  bool open_;
};

// Polls `pred` until it holds or `limit` passes: only for state that gives no
// event to wait on (another process's files, sockets, windows).
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWaitLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(pause);
  }
}

// The calling thread's id, as /proc/self/task names it.
inline pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Waits until thread `tid` of this process sleeps in the kernel, that is, is
// blocked in a call such as poll, accept or a condition wait. For tests of
// "wakes a pending call": the call is then certainly pending. False when the
// thread is gone or did not block within `limit`.
inline bool WaitUntilBlocked(pid_t tid, std::chrono::milliseconds limit = kWaitLimit) {
  const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
  bool gone = false;
  bool blocked = Eventually(
      [&] {
        std::ifstream in(stat);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // "tid (name) S ...": the state follows the name, which may hold spaces.
        std::size_t close = text.rfind(')');
        gone = close == std::string::npos || close + 2 >= text.size();
        return gone || text[close + 2] == 'S';
      },
      limit);
  return blocked && !gone;
}

// Runs `fn` when the scope ends, however it ends.
template <class Fn>
class OnExit {
 public:
  explicit OnExit(Fn fn) : fn_(std::move(fn)) {}
  ~OnExit() { fn_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  Fn fn_;
};

// Waits for the child `pid` to end, on the kernel's exit notice (a pidfd), and
// reaps it. Its raw wait status, or nullopt when it still runs after `limit`
// (then it is neither reaped nor signalled).
inline std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) return status;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (n >= 0 || errno != EINTR) break;
    }
    ::close(fd);
  } else {
    // A kernel without pidfds: look again and again until the limit.
    if (Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return status;
    return std::nullopt;
  }
  if (::waitpid(pid, &status, WNOHANG) == pid) return status;
  return std::nullopt;
}

}  // namespace orv::test
