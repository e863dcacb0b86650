// Watches the host beneath a running tunnel and says when the tunnel must
// heal: after the host's default path changed (a burst of notices debounced,
// then the path read again and compared), or after the machine woke from
// sleep (the sleep clock read on a timer, or a resume reported by the
// service's host). Every system's watcher is this one; what differs is the
// notice feed and the path reading behind host_path.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "engine/host/change_debounce.h"
#include "engine/host/host_path.h"

namespace orv::engine {

struct HealCause {
  bool resumed = false;  // the machine woke (the path may be the same)
  HostPath before;
  HostPath after;
  std::string problem;  // the path could not be read (then after = before)
};

class HostWatch {
 public:
  struct Options {
    std::string adapter;  // ours, left out of the path
    std::chrono::milliseconds quiet{2000};
    std::chrono::milliseconds longest{5000};
    std::chrono::milliseconds tick{1000};              // how often the sleep clock is read
    std::chrono::milliseconds resumeThreshold{2000};  // sleep shorter than this is not a resume
    SleepClock sleepClock;                        // empty: SystemSleptTime
    std::function<Result<HostPath>()> readPath;   // empty: ReadHostPath(adapter)
    bool systemFeed = true;                       // subscribe to the system's notices
  };
  using Heal = std::function<void(const HealCause&)>;

  // Reads the path now as the baseline and starts watching; `heal` runs on
  // the watcher's thread, one at a time.
  static Result<std::unique_ptr<HostWatch>> Start(Options options, Heal heal);
  // Stops: no `heal` runs once it returns (one running is waited for).
  ~HostWatch();
  HostWatch(const HostWatch&) = delete;
  HostWatch& operator=(const HostWatch&) = delete;

  // A notice that the path may have changed.
  void NoteChange();
  // The machine woke: heal once the burst that follows has settled, even
  // if the path reads the same.
  void NoteResume();

 private:
  HostWatch(Options options, Heal heal, HostPath baseline);
  void run();

  const Options options_;
  const Heal heal_;
  HostPath baseline_;  // the watcher's thread's alone once it runs

  std::mutex mu_;
  std::condition_variable wake_;
  ChangeDebounce debounce_;  // guarded by mu_
  ResumeDetect resume_;      // guarded by mu_
  bool resumed_ = false;     // guarded by mu_: the pending burst includes a resume
  bool stop_ = false;        // guarded by mu_
  std::unique_ptr<ChangeFeed> feed_;  // opened after the thread starts, closed before it stops
  std::thread thread_;
};

}  // namespace orv::engine
