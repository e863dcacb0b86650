// Turns a burst of change notices (a cable plugged in, a Wi-Fi network
// joined: dozens of route, address and link messages within a second or two)
// into one moment to look again. Plain logic on a clock the caller passes, so
// it is tested with made-up times; every system's watcher uses it.
#pragma once

#include <chrono>
#include <optional>

namespace orv::engine {

class ChangeDebounce {
 public:
  using Clock = std::chrono::steady_clock;
  // Settled once `quiet` passed without a notice, or `longest` after the
  // burst's first notice however busy it still is.
  ChangeDebounce(Clock::duration quiet, Clock::duration longest) : quiet_(quiet), longest_(longest) {}

  void Note(Clock::time_point now);
  // When the pending burst settles; nullopt when nothing is pending.
  std::optional<Clock::time_point> Due() const;
  // True once per burst, when it has settled by `now`; the next notice
  // starts a new burst.
  bool Take(Clock::time_point now);

 private:
  Clock::duration quiet_;
  Clock::duration longest_;
  std::optional<Clock::time_point> first_;  // the pending burst's first notice
  Clock::time_point last_{};
};

// Notices that the machine slept: the time spent asleep so far (on Linux
// CLOCK_BOOTTIME less CLOCK_MONOTONIC) grows only while it sleeps, so a check
// on a timer that sees it grown by more than `threshold` since the last check
// has seen a resume. The first check only sets the baseline.
class ResumeDetect {
 public:
  explicit ResumeDetect(std::chrono::nanoseconds threshold) : threshold_(threshold) {}
  bool Check(std::chrono::nanoseconds slept);

 private:
  std::chrono::nanoseconds threshold_;
  std::optional<std::chrono::nanoseconds> last_;
};

}  // namespace orv::engine
