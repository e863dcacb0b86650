// Context: cancellation plus an optional deadline, handed from caller to callee.
// A derived context ends when its parent ends, and its deadline is the earlier of
// its own and its parent's. Cheap to copy (shared state).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace orv {

using Clock = std::chrono::steady_clock;

// The errors a context ends with; compare with Error::Is.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
  struct State;

 public:
  // Unregisters an OnCancel callback when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept;
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // A context that never ends. Default construction gives the same.
  Context();
  static Context Background() { return Context(); }

  // A child that also ends when Cancel() is called on it.
  Context WithCancel() const;
  // A child whose deadline is the earlier of `deadline` and this context's.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;

  // Ends this context and every context derived from it. Idempotent.
  void Cancel() const;

  bool Done() const;
  // Empty while running; ErrCanceled or ErrDeadlineExceeded once ended.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (nullopt when there is none); never negative.
  std::optional<Clock::duration> Remaining() const;

  // Blocks until the context ends or `d` has passed. Returns true when it ended.
  bool WaitFor(Clock::duration d) const;
  void Wait() const;

  // Runs `fn` once when the context (or an ancestor) is cancelled; at once if it
  // already is. Deadlines do not trigger it: whoever waits checks the deadline.
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace orv
