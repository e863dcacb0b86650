#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "engine/engine.h"
#include "engine/stats.h"
#include "instance_env.h"
#include "peers.h"

namespace orv::engine {
namespace {

using orv::testing::EchoHandler;
using orv::testing::LoopbackServer;


// A TCP listener on 127.0.0.1 whose queue of one is taken by a connection it
// never accepts: the kernel drops every later connection attempt unanswered.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    full_ = ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SilentListener() {
    ::close(filler_);
    ::close(fd_);
  }
  bool full() const { return full_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
  bool full_ = false;
};

// Bounds every blocking read and write on `fd`, so a stalled relay fails the
// test instead of hanging it.
void bounded(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Sends `payload` and reads the same number of bytes back.
std::string roundTrip(int fd, const std::string& payload) {
  bounded(fd);
  EXPECT_EQ(::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL), static_cast<ssize_t>(payload.size()));
  std::string got;
  char buf[4096];
  while (got.size() < payload.size()) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

constexpr char kStatsOn[] = R"("stats":{},"policy":{"system":{"statsOutboundUplink":true,"statsOutboundDownlink":true}},)";

TEST(EngineDial, FreedomRelaysAndCountsBothDirections) {
  LoopbackServer echo(EchoHandler());
  auto inst = StartInstance(std::string("{") + kStatsOn +
                            R"("log":{"loglevel":"none"},"outbounds":[{"tag":"direct","protocol":"freedom"}]})");
  ASSERT_TRUE(inst && inst->IsRunning());
  auto conn = inst->Dial(Shortly(), "tcp:127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_TRUE(conn) << conn.error().message();
  std::string payload(100000, 'x');
  EXPECT_EQ(roundTrip(conn->fd(), payload), payload);
  ::shutdown(conn->fd(), SHUT_WR);
  char c;
  EXPECT_EQ(::read(conn->fd(), &c, 1), 0);  // the echo server saw the end and closed
  const Stats* stats = inst->stats();
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->Value("outbound>>>direct>>>traffic>>>uplink"), 100000);
  EXPECT_EQ(stats->Value("outbound>>>direct>>>traffic>>>downlink"), 100000);
  EXPECT_FALSE(inst->Close());
  EXPECT_FALSE(inst->IsRunning());
}

TEST(EngineDial, CountersExistOnlyWithStatsAndPolicy) {
  struct Case {
    const char* members;
    bool stats;
    bool counters;
  } cases[] = {
      {"", false, false},
      {R"("stats":{},)", true, false},
      {R"("policy":{"system":{"statsOutboundUplink":true,"statsOutboundDownlink":true}},)", false, false},
      {kStatsOn, true, true},
  };
  for (const auto& c : cases) {
    auto inst = StartInstance(std::string("{") + c.members + R"("outbounds":[{"tag":"proxy","protocol":"freedom"}]})");
    ASSERT_TRUE(inst);
    EXPECT_EQ(inst->stats() != nullptr, c.stats) << c.members;
    bool has = inst->stats() && inst->stats()->Find("outbound>>>proxy>>>traffic>>>uplink") &&
               inst->stats()->Find("outbound>>>proxy>>>traffic>>>downlink");
    EXPECT_EQ(has, c.counters) << c.members;
  }
}

TEST(EngineDial, BlackholeAndRoutingRefuseWithoutConnecting) {
  LoopbackServer echo(EchoHandler());
  std::string port = std::to_string(echo.port());
  auto inst = StartInstance(R"({"log":{"loglevel":"none"},"outbounds":[{"tag":"direct","protocol":"freedom"},
      {"tag":"block","protocol":"blackhole"}],"routing":{"rules":[{"type":"field","domain":["full:blocked.test"],
      "outboundTag":"block"},{"type":"field","port":")" + port + R"(","ip":["127.0.0.2"],"outboundTag":"block"}]}})");
  ASSERT_TRUE(inst);
  auto blocked = inst->Dial(Shortly(), "tcp:blocked.test:80");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message().find("blackhole"), std::string::npos);
  EXPECT_FALSE(inst->Dial(Shortly(), "tcp:127.0.0.2:" + port));
  auto allowed = inst->Dial(Shortly(), "tcp:127.0.0.1:" + port);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(roundTrip(allowed->fd(), "x"), "x");  // the server has accepted it by now
  auto only = StartInstance(R"({"log":{"loglevel":"none"},"outbounds":[{"protocol":"blackhole"}]})");
  EXPECT_FALSE(only->Dial(Shortly(), "tcp:127.0.0.1:" + port));
  EXPECT_EQ(echo.accepted(), 1);
}

TEST(EngineDial, DialControlSeesEverySocketAndItsErrorAborts) {
  LoopbackServer echo(EchoHandler());
  std::vector<std::string> seen;
  SetDialControl([&seen](std::string_view network, std::string_view address, int fd) {
    seen.push_back(std::string(network) + " " + std::string(address) + (fd >= 0 ? " fd" : " nofd"));
    return Error::New("protect socket failed");
  });
  auto inst = StartInstance(R"({"log":{"loglevel":"none"},"outbounds":[{"protocol":"freedom"}]})");
  auto conn = inst->Dial(Shortly(), "tcp:127.0.0.1:" + std::to_string(echo.port()));
  SetDialControl(nullptr);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "protect socket failed");
  EXPECT_EQ(seen, std::vector<std::string>{"tcp 127.0.0.1:" + std::to_string(echo.port()) + " fd"});
  EXPECT_EQ(echo.accepted(), 0);
}

TEST(EngineDial, FreedomCarriesDatagramsAndShowsTheUdpSocketToDialControl) {
  orv::testing::UdpEchoServer echo;
  std::vector<std::string> seen;
  SetDialControl([&seen](std::string_view network, std::string_view address, int) {
    seen.push_back(std::string(network) + " " + std::string(address));
    return Error{};
  });
  auto inst = StartInstance(R"({"log":{"loglevel":"none"},"outbounds":[{"protocol":"freedom"}]})");
  std::string dest = "udp:127.0.0.1:" + std::to_string(echo.port());
  auto flow = inst->DialPacket(Shortly(), dest);
  SetDialControl(nullptr);
  ASSERT_TRUE(flow) << flow.error().message();
  EXPECT_EQ(seen, std::vector<std::string>{"udp 127.0.0.1:" + std::to_string(echo.port())});
  timeval tv{5, 0};
  ::setsockopt(flow->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (std::size_t size : {std::size_t{1}, std::size_t{60000}, std::size_t{512}}) {
    std::string payload(size, 'u');
    ASSERT_EQ(::send(flow->fd(), payload.data(), size, 0), static_cast<ssize_t>(size));
    std::string got(65536, '\0');
    EXPECT_EQ(::recv(flow->fd(), got.data(), got.size(), 0), static_cast<ssize_t>(size));
  }
  // Each call carries only its own network.
  EXPECT_FALSE(inst->Dial(Shortly(), dest));
  EXPECT_FALSE(inst->DialPacket(Shortly(), "tcp:127.0.0.1:" + std::to_string(echo.port())));
}

TEST(EngineDial, FailuresAndDeadlinesComeBackAsErrors) {
  auto inst = StartInstance(R"({"log":{"loglevel":"none"},"outbounds":[{"protocol":"freedom"}]})");
  int s = ::socket(AF_INET, SOCK_STREAM, 0);  // a port nobody listens on
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  auto refused = inst->Dial(Shortly(), "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  ::close(s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("refused"), std::string::npos) << refused.error().message();
  EXPECT_FALSE(inst->Dial(Shortly(), "nonsense"));
  // A listener with a full queue never answers (its connection attempts are
  // dropped), all on loopback: the 200 ms deadline, not the 8 s one, ends the dial.
  SilentListener silent;
  ASSERT_TRUE(silent.full());
  auto started = Clock::now();
  auto late = inst->Dial(Context::Background().WithTimeout(std::chrono::milliseconds(200)),
                         "tcp:127.0.0.1:" + std::to_string(silent.port()));
  EXPECT_FALSE(late);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(4));
  inst->Close();
  EXPECT_FALSE(inst->Dial(Shortly(), "tcp:127.0.0.1:80"));
}

// A name nobody knows fails the dial. In a namespace of its own, so that the
// system resolver's query cannot leave the machine.
TEST(EngineDial, UnknownHostIsAnError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  std::string failure = orv::testing::RunInNewNetns([]() -> std::string {
    auto cfg = LoadConfig(R"({"log":{"loglevel":"none"},"outbounds":[{"protocol":"freedom"}]})");
    if (!cfg) return cfg.error().message();
    auto inst = Instance::Create(*cfg);
    if (!inst) return inst.error().message();
    if (Error e = (*inst)->Start()) return "start: " + e.message();
    auto conn = (*inst)->Dial(Shortly(), "tcp:no-such-host.invalid:80");
    (*inst)->Close();
    return conn ? "the dial succeeded" : "";
  });
  EXPECT_EQ(failure, "");
}

// The caller may close its end while the remote is still sending: the write
// into the closed pair fails (a signal would end the whole process), and only
// that connection ends.
TEST(EngineDial, CallerClosingMidDownloadEndsOnlyThatConnection) {
  std::mutex mu;  // guards floodsEnded
  std::condition_variable ended;
  int floodsEnded = 0;
  LoopbackServer flood([&](int fd) {
    std::string chunk(65536, 'f');
    while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    std::lock_guard lk(mu);
    ++floodsEnded;
    ended.notify_all();
  });
  LoopbackServer echo(EchoHandler());
  auto inst = StartInstance(R"({"log":{"loglevel":"none"},"outbounds":[{"protocol":"freedom"}]})");
  for (int i = 0; i < 3; ++i) {
    auto conn = inst->Dial(Shortly(), "tcp:127.0.0.1:" + std::to_string(flood.port()));
    ASSERT_TRUE(conn);
    bounded(conn->fd());
    char buf[4096];
    ASSERT_GT(::read(conn->fd(), buf, sizeof buf), 0);
  }  // closed while the flood goes on
  // The relay passes the failure on and closes the remote side too.
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(ended.wait_for(lk, std::chrono::seconds(20), [&] { return floodsEnded == 3; }))
        << floodsEnded << " of 3 floods ended";
  }
  auto after = inst->Dial(Shortly(), "tcp:127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_TRUE(after);
  EXPECT_EQ(roundTrip(after->fd(), "still here"), "still here");
}

TEST(EngineDial, CloseEndsOpenConnections) {
  LoopbackServer echo(EchoHandler());
  auto inst = StartInstance(R"({"log":{"loglevel":"none"},"outbounds":[{"protocol":"freedom"}]})");
  auto conn = inst->Dial(Shortly(), "tcp:127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_TRUE(conn);
  EXPECT_EQ(roundTrip(conn->fd(), "hello"), "hello");
  EXPECT_FALSE(inst->Close());
  char c;
  EXPECT_EQ(::read(conn->fd(), &c, 1), 0);
}

}  // namespace
}  // namespace orv::engine
