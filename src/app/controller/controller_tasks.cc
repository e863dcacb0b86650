#include "app/controller/controller_tasks.h"

#include <thread>

namespace orv::app {

void taskGroup::go(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    ++running_;
  }
  std::thread([this, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // captures go before the group may
    std::lock_guard lk(mu_);
    if (--running_ == 0) done_.notify_all();
  }).detach();
}

void taskGroup::wait() {
  std::unique_lock lk(mu_);
  done_.wait(lk, [this] { return running_ == 0; });
}

}  // namespace orv::app
