// A bounded pool of reusable resources (splice pipes, relay buffers) shared
// by every relay of the process. A relay takes one for a burst of bytes and
// gives it back when the burst is over, so an idle connection holds none.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace orv::engine {

template <class T>
class ResourcePool {
 public:
  using Make = std::function<std::unique_ptr<T>()>;

  // At most `ceiling` exist at once (taken or kept); at most `keepIdle` are
  // kept for the next taker, the rest go back to the system.
  ResourcePool(Make make, std::size_t ceiling, std::size_t keepIdle)
      : make_(std::move(make)), ceiling_(ceiling), keepIdle_(keepIdle) {}

  // One taken resource; given back when it goes out of scope.
  class Lease {
   public:
    Lease() = default;
    // `pool` null: the resource is not pooled, and is freed with the lease.
    Lease(ResourcePool* pool, std::unique_ptr<T> item) : pool_(pool), item_(std::move(item)) {}
    Lease(Lease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), item_(std::move(o.item_)), spoilt_(o.spoilt_) {}
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        Release();
        pool_ = std::exchange(o.pool_, nullptr);
        item_ = std::move(o.item_);
        spoilt_ = o.spoilt_;
      }
      return *this;
    }
    ~Lease() { Release(); }
    explicit operator bool() const { return item_ != nullptr; }
    T* operator->() const { return item_.get(); }
    T& operator*() const { return *item_; }
    // The resource is not fit for another user (a pipe still holding bytes).
    void Spoil() { spoilt_ = true; }
    void Release() {
      if (item_ && pool_) pool_->give(std::move(item_), spoilt_);
      item_.reset();  // a lease made without a pool owns its resource
      pool_ = nullptr;
      spoilt_ = false;
    }

   private:
    ResourcePool* pool_ = nullptr;
    std::unique_ptr<T> item_;
    bool spoilt_ = false;
  };

  // Empty when the ceiling is reached or a new one cannot be made.
  Lease Take() {
    std::unique_lock lock(mutex_);
    if (!idle_.empty()) {
      auto item = std::move(idle_.back());
      idle_.pop_back();
      peak_ = std::max(peak_, ++taken_);
      return Lease(this, std::move(item));
    }
    if (taken_ >= ceiling_) return {};
    ++taken_;  // before making, so concurrent takers respect the ceiling
    lock.unlock();
    auto item = make_();
    lock.lock();
    if (!item) {
      --taken_;
      return {};
    }
    peak_ = std::max(peak_, taken_);
    return Lease(this, std::move(item));
  }

  std::size_t Taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }
  std::size_t Idle() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }
  // The most taken at once since the pool was made.
  std::size_t PeakTaken() const {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  void give(std::unique_ptr<T> item, bool spoilt) {
    std::unique_lock lock(mutex_);
    --taken_;
    if (spoilt || idle_.size() >= keepIdle_) {
      lock.unlock();
      item.reset();  // outside the lock: closing or unmapping is a system call
      return;
    }
    idle_.push_back(std::move(item));
  }

  Make make_;
  const std::size_t ceiling_;
  const std::size_t keepIdle_;
  mutable std::mutex mutex_;  // guards the three below
  std::vector<std::unique_ptr<T>> idle_;
  std::size_t taken_ = 0;
  std::size_t peak_ = 0;
};

}  // namespace orv::engine
