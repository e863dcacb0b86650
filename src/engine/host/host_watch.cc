/*
 * Turns notices of network changes and wakes from sleep into calls of `heal` on one worker thread.
 * Notices from the feed, from callers and from the worker's own sleep check meet in the debounce
 * under mu_. When a burst is due, the worker reads the path with the lock released and compares it
 * with the baseline.
 */
#include "engine/host/host_watch.h"

namespace orv::engine {

Result<std::unique_ptr<HostWatch>> HostWatch::Start(Options options, Heal heal) {
  if (!options.readPath) {
    options.readPath = [adapter = options.adapter] { return ReadHostPath(adapter); };
  }
  if (!options.sleepClock) options.sleepClock = SystemSleptTime;
  auto baseline = options.readPath();
  if (!baseline) return Error::Wrap("watch the network: " + baseline.error().message(), baseline.error());
  // Copied out first, because `options` is moved from on the next line.
  bool feed = options.systemFeed;
  std::unique_ptr<HostWatch> watch(new HostWatch(std::move(options), std::move(heal), *baseline));
  if (feed) {
    // The raw pointer stays valid: the destructor closes the feed before any member goes.
    auto opened = ChangeFeed::Open([w = watch.get()] { w->NoteChange(); });
    if (!opened) return opened.error();  // the destructor stops the thread
    std::lock_guard lock(watch->mu_);
    watch->feed_ = std::move(*opened);
  }
  return watch;
}

HostWatch::HostWatch(Options options, Heal heal, HostPath baseline)
    : options_(std::move(options)),
      heal_(std::move(heal)),
      baseline_(std::move(baseline)),
      debounce_(options_.quiet, options_.longest),
      resume_(options_.resumeThreshold) {
  // The first reading is taken before the thread exists, so it needs no lock.
  resume_.Check(options_.sleepClock());
  thread_ = std::thread([this] { run(); });
}

HostWatch::~HostWatch() {
  std::unique_ptr<ChangeFeed> feed;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but closed outside it: a last notice may be waiting for mu_ in
    // NoteChange, and closing waits for that notice.
    feed = std::move(feed_);
  }
  feed.reset();  // its last notice has been taken once this returns
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void HostWatch::NoteChange() {
  {
    std::lock_guard lock(mu_);
    debounce_.Note(ChangeDebounce::Clock::now());
  }
  wake_.notify_all();
}

void HostWatch::NoteResume() {
  {
    std::lock_guard lock(mu_);
    resumed_ = true;
    // The flag alone would not wake a heal; the burst noted here is what Take later reports.
    debounce_.Note(ChangeDebounce::Clock::now());
  }
  wake_.notify_all();
}

void HostWatch::run() {
  using Clock = ChangeDebounce::Clock;
  std::unique_lock lock(mu_);
  Clock::time_point nextTick = Clock::now() + options_.tick;
  while (!stop_) {
    Clock::time_point until = nextTick;
    if (auto due = debounce_.Due()) until = std::min(until, *due);
    wake_.wait_until(lock, until);
    if (stop_) break;
    Clock::time_point now = Clock::now();
    if (now >= nextTick) {
      // Counted from now, not from the missed tick: after a heal of 10 s with a 1 s tick there is
      // one check, not ten.
      nextTick = now + options_.tick;
      if (resume_.Check(options_.sleepClock())) {
        resumed_ = true;
        debounce_.Note(now);
      }
    }
    if (!debounce_.Take(now)) continue;
    HealCause cause;
    // Cleared while still locked, so a resume reported during the heal sets it again and gets its
    // own round.
    cause.resumed = std::exchange(resumed_, false);
    lock.unlock();
    cause.before = baseline_;
    auto path = options_.readPath();
    if (path) {
      cause.after = *path;
      baseline_ = *path;
    } else {
      // The baseline stays at the last path read, so the next burst is compared with that. With
      // `after` equal to `before`, `heal` runs here only for a resume.
      cause.after = baseline_;
      cause.problem = "read the network's path: " + path.error().message();
    }
    if (cause.resumed || cause.after != cause.before) heal_(cause);
    lock.lock();
  }
}

}  // namespace orv::engine
