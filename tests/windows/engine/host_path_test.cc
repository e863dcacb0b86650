// The Windows path reading and notices run against the system's IP Helper:
// the default path is read, the route and interface subscriptions are made
// and cancelled, and a watcher on them starts and stops. Wine's iphlpapi
// lacks functions the engine needs (so it skips there); the CI on real
// Windows runs it. Whether a real change reaches them only a machine whose
// network changes shows (docs/windows.md).
#include <gtest/gtest.h>

#include "engine/host/host_watch.h"
#include "engine/host/ip_helper.h"

namespace orv::engine {
namespace {

TEST(HostPathWin, ThePathIsReadAndTheNoticesAreSubscribedAndCancelled) {
  if (auto ip = IpHelper::Get(); !ip) GTEST_SKIP() << "no IP Helper the engine can use here: " << ip.error().message();
  auto path = ReadHostPath("");
  ASSERT_TRUE(path) << path.error().message();
  // Read twice with nothing changed, it reads the same.
  auto again = ReadHostPath("");
  ASSERT_TRUE(again);
  EXPECT_EQ(*path, *again) << DescribePath(*path) << " / " << DescribePath(*again);
  auto feed = ChangeFeed::Open([] {});
  ASSERT_TRUE(feed) << feed.error().message();
  feed->reset();  // returns once no callback runs
  auto watch = HostWatch::Start({}, [](const HealCause&) {});
  ASSERT_TRUE(watch) << watch.error().message();
  watch->reset();
  EXPECT_GT(SystemSleptTime().count(), -1'000'000'000) << "the sleep clock is the tick count less the unbiased time";
}

}  // namespace
}  // namespace orv::engine
