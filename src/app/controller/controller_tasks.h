// Background tasks owned by one object: each runs on a thread of its own, and the
// owner waits for all of them before it goes away, so no task outlives what it
// uses.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace orv::app {

class taskGroup {
 public:
  taskGroup() = default;
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;
  ~taskGroup() { wait(); }

  // Runs `fn` on a new thread and returns at once.
  void go(std::function<void()> fn);
  // Returns once every task started so far (and any they start) has ended.
  void wait();

 private:
  // Guards running_; a leaf lock. A finishing task touches nothing of the group
  // after it lets go of this lock.
  std::mutex mu_;
  std::condition_variable done_;
  int running_ = 0;
};

}  // namespace orv::app
