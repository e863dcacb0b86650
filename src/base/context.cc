#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace orv {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::State {
  std::optional<Clock::time_point> deadline;  // immutable after creation

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool canceled = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::shared_ptr<State> parent;  // kept alive so cancellation still reaches us
  Registration parent_reg;        // our callback in the parent; dropped with us

  void cancel() {
    std::map<std::uint64_t, std::function<void()>> run;
    {
      std::lock_guard lk(mu);
      if (canceled) return;
      canceled = true;
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
  }
};

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Registration old(std::move(*this));
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::lock_guard lk(s->mu);
    s->callbacks.erase(id_);
  }
}

Context::Context() : s_(std::make_shared<State>()) {}

namespace {
std::optional<Clock::time_point> earlier(std::optional<Clock::time_point> a,
                                         std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}
}  // namespace

Context Context::WithCancel() const { return WithDeadline(Clock::time_point::max()); }

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto child = std::make_shared<State>();
  child->deadline = deadline == Clock::time_point::max() ? s_->deadline
                                                         : earlier(s_->deadline, deadline);
  child->parent = s_;
  std::weak_ptr<State> weak = child;
  child->parent_reg = Context(s_).OnCancel([weak] {
    if (auto c = weak.lock()) c->cancel();
  });
  return Context(child);
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

void Context::Cancel() const { s_->cancel(); }

Error Context::Err() const {
  {
    std::lock_guard lk(s_->mu);
    if (s_->canceled) return ErrCanceled;
  }
  if (s_->deadline && Clock::now() >= *s_->deadline) return ErrDeadlineExceeded;
  return {};
}

bool Context::Done() const { return static_cast<bool>(Err()); }

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

std::optional<Clock::duration> Context::Remaining() const {
  if (!s_->deadline) return std::nullopt;
  auto left = *s_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool deadline_first = s_->deadline && *s_->deadline <= until;
  if (deadline_first) until = *s_->deadline;
  std::unique_lock lk(s_->mu);
  if (s_->cv.wait_until(lk, until, [&] { return s_->canceled; })) return true;
  return deadline_first;
}

void Context::Wait() const {
  std::unique_lock lk(s_->mu);
  if (s_->deadline) {
    s_->cv.wait_until(lk, *s_->deadline, [&] { return s_->canceled; });
  } else {
    s_->cv.wait(lk, [&] { return s_->canceled; });
  }
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->canceled) {
      reg.state_ = s_;
      reg.id_ = s_->next_id++;
      s_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

}  // namespace orv
