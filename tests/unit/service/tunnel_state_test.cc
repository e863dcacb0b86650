// The tunnel state over the real engine bridge. Starts that succeed open a TUN
// adapter, so they run in a network namespace of this test process's own
// (gone when the process ends) and need root.
#include "service/tunnel_state.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <regex>

#include "base/logger.h"
#include "bridge/bridge.h"
#include "unit/ipc/temp_dir.h"

using namespace orv;
using namespace std::chrono;

namespace {

struct LogCapture : log::Writer {
  std::mutex mu;
  std::vector<std::string> lines;  // without the time prefix
  bool Write(std::string_view b) override {
    std::lock_guard lk(mu);
    std::string s(b.substr(20));  // "YYYY/MM/DD HH:MM:SS "
    if (!s.empty() && s.back() == '\n') s.pop_back();
    lines.push_back(s);
    return true;
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(lines, {});
  }
};

const std::string kGood =
    R"({"inbounds":[{"protocol":"tun","settings":{"mtu":1500,"gateway":["10.255.0.1/30"]}}],)"
    R"("outbounds":[{"protocol":"freedom","tag":"direct"}]})";
// Passes the allow-list, but the engine cannot use it.
const std::string kUnusable =
    R"({"inbounds":[{"protocol":"tun","settings":{"mtu":"big"}}],"outbounds":[{"protocol":"vless"}]})";

class TunnelStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service makes its logs folder at start-up; the engine's log goes there.
    std::filesystem::create_directories(dir_.path() / "logs");
    capture_ = std::make_shared<LogCapture>();
    log::SetOutput(capture_);
  }
  void TearDown() override {
    tunnel_.stop();
    log::SetOutput(log::Stderr());
  }

  // Moves this process into a fresh network namespace with loopback up.
  void enterPrivateNetwork() {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a TUN adapter";
    static bool entered = false;
    if (entered) return;
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET)";
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    entered = true;
  }

  // Asked of the kernel: /sys still shows the namespace it was mounted in.
  static bool adapterExists() { return ::if_nametoindex("Orvanta") != 0; }

  test::TempDir dir_;
  std::shared_ptr<LogCapture> capture_;
  service::tunnelState tunnel_{dir_.path().string()};
};

TEST_F(TunnelStateTest, RefusedConfigWithNothingRunning) {
  Error e = tunnel_.start(R"({"api":{}})");
  EXPECT_EQ(e.message(), R"(配置含不允许的字段 "api")");
  ipc::Status s = tunnel_.status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.error, e.message());
  EXPECT_EQ(s.version, "0.1.4");
  EXPECT_EQ(s.since, 0);
  EXPECT_EQ(s.stats, "");

  tunnel_.stop();  // nothing runs: no line, the error stays
  EXPECT_EQ(tunnel_.status().error, e.message());
  EXPECT_EQ(capture_->take(), std::vector<std::string>{R"(拒绝配置：配置含不允许的字段 "api")"});
}

TEST_F(TunnelStateTest, StartRefuseRestartStop) {
  enterPrivateNetwork();
  if (IsSkipped()) return;
  const std::regex started("隧道已启动，用时 ([0-9.]+(ms|s)|0s)");

  auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  ASSERT_FALSE(tunnel_.start(kGood)) << capture_->take().back();
  auto lines = capture_->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], started)) << lines[0];
  ipc::Status s = tunnel_.status();
  EXPECT_TRUE(s.running);
  EXPECT_GE(s.since, before);
  EXPECT_EQ(s.stats, R"({"downlink":0,"uplink":0})") << "no statistics settings: zeros";
  EXPECT_EQ(s.error, "");
  EXPECT_TRUE(adapterExists());

  // A refusal leaves the running tunnel alone and shows until a start succeeds.
  EXPECT_EQ(tunnel_.start("{}").message(), "配置必须恰好有一个入站");
  ipc::Status refused = tunnel_.status();
  EXPECT_TRUE(refused.running);
  EXPECT_EQ(refused.since, s.since);
  EXPECT_EQ(refused.error, "配置必须恰好有一个入站");
  EXPECT_EQ(tunnel_.status().error, "配置必须恰好有一个入站");

  // A new start replaces the engine without a disconnect line.
  std::this_thread::sleep_for(milliseconds(5));
  ASSERT_FALSE(tunnel_.start(kGood));
  lines = capture_->take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "拒绝配置：配置必须恰好有一个入站");
  EXPECT_TRUE(std::regex_match(lines[1], started)) << lines[1];
  ipc::Status restarted = tunnel_.status();
  EXPECT_TRUE(restarted.running);
  EXPECT_GT(restarted.since, s.since);
  EXPECT_EQ(restarted.error, "");

  tunnel_.stop();
  EXPECT_EQ(capture_->take(), std::vector<std::string>{"隧道已断开"});
  ipc::Status stopped = tunnel_.status();
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(stopped.since, 0);
  EXPECT_EQ(stopped.stats, "");
  EXPECT_EQ(stopped.error, "");
  EXPECT_FALSE(adapterExists());
}

TEST_F(TunnelStateTest, EngineFailureIsKeptAcrossStop) {
  enterPrivateNetwork();
  if (IsSkipped()) return;
  Error e = tunnel_.start(kUnusable);
  ASSERT_TRUE(e) << "the engine must refuse a TUN inbound whose mtu is text";
  EXPECT_EQ(capture_->take(), std::vector<std::string>{"启动失败：" + e.message()});
  tunnel_.stop();
  ipc::Status s = tunnel_.status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.error, e.message());
  EXPECT_TRUE(capture_->take().empty());
}

}  // namespace
