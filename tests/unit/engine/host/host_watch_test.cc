// The watcher's own logic, on made-up clocks and paths: the debounce of a
// burst of notices, the resume seen in the sleep clock, and the heal that
// follows only a changed path or a resume. OS-neutral: built for Linux and
// for Windows (under Wine).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "engine/host/change_debounce.h"
#include "engine/host/host_watch.h"

namespace orv::engine {
namespace {

using namespace std::chrono_literals;
using Clock = ChangeDebounce::Clock;

TEST(ChangeDebounce, ABurstSettlesOnceAfterItsQuietOrItsLongest) {
  const Clock::time_point t0{};
  struct Case {
    const char* what;
    std::vector<std::chrono::milliseconds> notices;  // after t0
    std::chrono::milliseconds settles;               // after t0
  };
  const Case cases[] = {
      {"one notice waits for the quiet", {0ms}, 2000ms},
      {"each notice moves the quiet on", {0ms, 500ms, 1500ms}, 3500ms},
      {"a burst that never quiets ends at the longest", {0ms, 1500ms, 3000ms, 4500ms}, 5000ms},
  };
  for (const auto& c : cases) {
    ChangeDebounce d(2s, 5s);
    EXPECT_EQ(d.Due(), std::nullopt) << c.what;
    for (auto at : c.notices) d.Note(t0 + at);
    EXPECT_EQ(d.Due(), t0 + c.settles) << c.what;
    EXPECT_FALSE(d.Take(t0 + c.settles - 1ms)) << c.what;
    EXPECT_TRUE(d.Take(t0 + c.settles)) << c.what;
    EXPECT_FALSE(d.Take(t0 + c.settles + 10s)) << c.what << ": taken twice";
    EXPECT_EQ(d.Due(), std::nullopt) << c.what;
    // The next notice starts a burst of its own.
    d.Note(t0 + 20s);
    EXPECT_EQ(d.Due(), t0 + 22s) << c.what;
  }
}

TEST(ResumeDetect, OnlyAGrowthBeyondTheThresholdBetweenTwoChecksIsAResume) {
  ResumeDetect r(2s);
  EXPECT_FALSE(r.Check(30s)) << "the first check is the baseline, however long the machine slept before";
  EXPECT_FALSE(r.Check(30s));
  EXPECT_FALSE(r.Check(31s)) << "a second is not a sleep";
  EXPECT_TRUE(r.Check(95s));
  EXPECT_FALSE(r.Check(95s)) << "one resume is seen once";
}

// A watcher on a fake path and a fake sleep clock, with short times, that
// records each heal.
class Watched {
 public:
  Watched() {
    HostWatch::Options o;
    o.quiet = 20ms;
    o.longest = 200ms;
    o.tick = 5ms;
    o.systemFeed = false;
    o.sleepClock = [this] { return std::chrono::nanoseconds(slept.load()); };
    o.readPath = [this]() -> Result<HostPath> {
      std::lock_guard lock(mu);
      ++reads;
      changed.notify_all();
      return path;
    };
    path.v4 = {3, "eth0", "10.0.0.1", {"10.0.0.2/24"}};
    auto w = HostWatch::Start(o, [this](const HealCause& c) {
      std::lock_guard lock(mu);
      heals.push_back(c);
      changed.notify_all();
    });
    EXPECT_TRUE(w) << w.error().message();
    if (w) watch = std::move(*w);
  }
  // Waits (up to 10 s) until `done` holds.
  template <class F>
  bool waitFor(F done) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 10s, done);
  }

  std::mutex mu;
  std::condition_variable changed;
  HostPath path;                // guarded by mu
  int reads = 0;                // guarded by mu
  std::vector<HealCause> heals;  // guarded by mu
  std::atomic<std::int64_t> slept{0};
  std::unique_ptr<HostWatch> watch;  // last: stopped first
};

TEST(HostWatch, ABurstOfNoticesHealsOnceAndOnlyWhenThePathChanged) {
  Watched w;
  ASSERT_TRUE(w.watch);
  // Notices with the path unchanged: it is read again, and nothing heals.
  for (int i = 0; i < 50; ++i) w.watch->NoteChange();
  ASSERT_TRUE(w.waitFor([&] { return w.reads >= 2; }));
  {
    std::lock_guard lock(w.mu);
    w.path.v4 = {4, "eth1", "10.1.0.1", {"10.1.0.2/24"}};
  }
  for (int i = 0; i < 50; ++i) w.watch->NoteChange();
  ASSERT_TRUE(w.waitFor([&] { return !w.heals.empty(); }));
  w.watch.reset();  // no heal after this
  ASSERT_EQ(w.heals.size(), 1u) << "one burst, one heal";
  EXPECT_FALSE(w.heals[0].resumed);
  EXPECT_EQ(w.heals[0].before.v4.interfaceName, "eth0");
  EXPECT_EQ(w.heals[0].after.v4.interfaceName, "eth1");
  EXPECT_EQ(DescribePath(w.heals[0].after), "IPv4 eth1 via 10.1.0.1 10.1.0.2/24, IPv6 none");
}

TEST(HostWatch, TheSleepClockJumpingOrAPowerEventHealsThoughThePathIsTheSame) {
  Watched w;
  ASSERT_TRUE(w.watch);
  w.slept += std::chrono::nanoseconds(90s).count();
  ASSERT_TRUE(w.waitFor([&] { return w.heals.size() == 1; }));
  w.watch->NoteResume();
  ASSERT_TRUE(w.waitFor([&] { return w.heals.size() == 2; }));
  w.watch.reset();
  ASSERT_EQ(w.heals.size(), 2u);
  for (const auto& h : w.heals) {
    EXPECT_TRUE(h.resumed);
    EXPECT_EQ(h.before, h.after);
  }
}

}  // namespace
}  // namespace orv::engine
