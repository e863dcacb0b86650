// Running under the service manager: a stand-in for systemd's notify socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "integration/service/service_process.h"
#include "unit/ipc/raw_socket.h"

using namespace orv;

namespace {

// The datagram socket a service manager listens on for state reports.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = test::unixAddress(path_);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~NotifySocket() { ::close(fd_); }
  // The next report, or "" after 10 s.
  std::string next() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return "";
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_;
};

TEST(ServiceMode, ReportsReadyServesAndStopsOnTerm) {
  test::ServiceDir dir;
  NotifySocket notify((dir.path() / "notify.sock").string());
  test::ServiceProcess p(dir, {}, {"NOTIFY_SOCKET=" + notify.path()});
  EXPECT_EQ(notify.next(), "READY=1");
  EXPECT_EQ(test::rawExchange(dir.socket(), "{\"op\":\"status\"}\n"),
            R"({"status":{"running":false,"version":"0.1.4"}})" "\n");
  EXPECT_EQ(p.stop(SIGTERM), 0);
  EXPECT_EQ(notify.next(), "STOPPING=1");
  EXPECT_EQ(p.output(), "") << "service mode writes to the log file only";
  std::string log = test::readFile(dir.logFile());
  auto started = log.find("服务已启动，版本 0.1.4（");
  auto stopped = log.find("服务已停止");
  EXPECT_NE(started, std::string::npos) << log;
  EXPECT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(started, stopped);
  EXPECT_FALSE(std::filesystem::exists(dir.socket()));
}

TEST(ServiceMode, ChannelThatCannotBeOpenedEndsWithCodeOne) {
  test::ServiceDir dir;
  test::ServiceProcess holder(dir, {"debug"});
  ASSERT_TRUE(holder.waitListening()) << holder.output();
  NotifySocket notify((dir.path() / "notify.sock").string());
  test::ServiceProcess p(dir, {}, {"NOTIFY_SOCKET=" + notify.path()});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(test::readFile(dir.logFile()).find("建管道失败："), std::string::npos);
  EXPECT_EQ(holder.stop(SIGINT), 0);
}

// What a killed run left (a policy rule and the kill switch's table) is
// removed on start and named in the log, before the channel serves; the
// table gives way to a block of the service's own.
TEST(ServiceMode, RemovesLeftoversOfAKilledRunOnStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  test::NetNs ns;
  std::string in = "ip netns exec " + ns.name() + " ";
  ASSERT_EQ(std::system((in + "ip rule add pref 20305 lookup main suppress_prefixlength 0").c_str()), 0);
  ASSERT_EQ(std::system((in + "nft add table inet orvanta").c_str()), 0);
  test::ServiceDir dir;
  test::ServiceProcess p(dir, {"debug"}, {}, ns.name());
  ASSERT_TRUE(p.waitOutput("控制台模式")) << p.output();
  EXPECT_NE(p.output().find("清理上次运行的残留：replaced firewall table orvanta by a block"), std::string::npos)
      << p.output();
  EXPECT_NE(p.output().find("清理上次运行的残留：removed rule 20305 of IPv4"), std::string::npos) << p.output();
  EXPECT_EQ(p.stop(SIGINT), 0);
}

// The soft and hard limits on open files /proc reports for `pid`.
std::pair<std::string, std::string> descriptorLimits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// Started with the soft limit a service manager gives by default, the
// service takes all the hard limit allows, in both modes: a relayed flow
// holds several descriptors, and 1024 left most of 1,000 flows unserved.
TEST(ServiceMode, RaisesItsSoftDescriptorLimitToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  const std::string hard = std::to_string(own.rlim_max);
  for (bool serviceMode : {true, false}) {
    SCOPED_TRACE(serviceMode ? "service mode" : "debug mode");
    test::ServiceDir dir;
    NotifySocket notify((dir.path() / "notify.sock").string());
    // The child inherits the limits this process has while it starts it.
    rlimit low = own;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    test::ServiceProcess p(dir, serviceMode ? std::vector<std::string>{} : std::vector<std::string>{"debug"},
                           serviceMode ? std::vector<std::string>{"NOTIFY_SOCKET=" + notify.path()}
                                       : std::vector<std::string>{});
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_TRUE(p.waitListening()) << p.output();
    EXPECT_EQ(descriptorLimits(p.pid()), std::make_pair(hard, hard));
    EXPECT_EQ(p.stop(SIGTERM), 0);
  }
}

}  // namespace
