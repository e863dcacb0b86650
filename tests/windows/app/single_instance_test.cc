// The single instance across real processes: a later copy (the claimant helper)
// finds the mutex taken and reaches the first copy through its pipe.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/wide.h"
#include "shell/core/single_instance.h"
#include "windows/app/win_test_util.h"

namespace orv::shell {
namespace {

constexpr int kFoundTaken = 0;
constexpr int kGotIt = 3;

// A name of this test run only: tests of several runs may share the session.
std::string instanceId(const char* tag) {
  return std::string("net.orvanta.test.") + tag + "." + std::to_string(::GetCurrentProcessId());
}

struct ShowCounter {
  std::mutex mu;
  std::condition_variable cv;
  int shown = 0;  // guarded by mu

  void Show() {
    std::lock_guard lk(mu);
    ++shown;
    cv.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return shown >= n; });
  }
};

TEST(SingleInstance, LaterCopiesAskTheFirstToShowUntilItEnds) {
  const std::string id = instanceId("show");
  const std::wstring arg = Widen(id);
  auto first = ClaimInstance("", id);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_NE(*first, nullptr);
  ShowCounter counter;
  (*first)->ServeShowRequests([&] { counter.Show(); });

  // One after the other: the pipe is served again after each copy.
  for (int copy = 1; copy <= 2; ++copy) {
    EXPECT_EQ(wintest::RunHelper(L"win_instance_claimant.exe", arg), kFoundTaken) << "copy " << copy;
    EXPECT_TRUE(counter.WaitFor(copy)) << "the first copy was not asked to show for copy " << copy;
  }

  first->reset();  // the first copy ends
  EXPECT_EQ(wintest::RunHelper(L"win_instance_claimant.exe", arg), kGotIt);
}

TEST(SingleInstance, ACopyStartedBeforeTheFirstServesIsHeardLater) {
  const std::string id = instanceId("early");
  auto first = ClaimInstance("", id);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_NE(*first, nullptr);
  // The later copy connects while the first is still starting up.
  EXPECT_EQ(wintest::RunHelper(L"win_instance_claimant.exe", Widen(id)), kFoundTaken);
  ShowCounter counter;
  (*first)->ServeShowRequests([&] { counter.Show(); });
  EXPECT_TRUE(counter.WaitFor(1));
}

TEST(SingleInstance, RuntimeDirIsAnExistingFolder) {
  auto dir = RuntimeDir();
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(Widen(*dir)))) << *dir;
}

}  // namespace
}  // namespace orv::shell
