// Many plain TCP flows held through the adapter under a lowered descriptor
// limit, counted from /proc/self/fd: an idle flow holds its two sockets in
// the engine, and splice pipes only while bytes are in flight.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/transport/relay.h"
#include "unit/engine/peers.h"
#include "unit/engine/tun_datapath_env.h"

namespace orv::engine {
namespace {

using namespace orv::engine::tunenv;

constexpr std::size_t kFlows = 1000;
// Per flow the process holds the app's socket and the sink's as well as the
// engine's two: five each is room for one more (the target is three at
// most), where the pipes held for good took six in the engine alone.
constexpr rlim_t kLimit = 5 * kFlows + 200;

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A listener that accepts only when asked: the flows' bytes wait in its
// queued connections meanwhile.
int sinkListener(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4096) != 0) return -1;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

std::string document(std::uint16_t sink) {
  return R"({"log":{"loglevel":"none"},
    "inbounds":[{"tag":"tun","protocol":"tun","settings":{"name":")" +
         std::string(kAdapter) + R"(","mtu":1500,"gateway":["172.19.0.1/30","fdfe:dcba:9876::1/126"]}}],
    "outbounds":[{"tag":"direct","protocol":"freedom"},
      {"tag":"sink","protocol":"freedom","settings":{"redirect":"127.0.0.1:)" +
         std::to_string(sink) + R"("}}],
    "routing":{"rules":[{"type":"field","inboundTag":["tun"],"network":"tcp","port":"80","outboundTag":"sink"}]}})";
}

std::string heldUnderTheLimit() {
  rlimit lim{kLimit, kLimit};
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return "setrlimit failed";
  std::uint16_t port = 0;
  int listener = sinkListener(port);
  if (listener < 0) return "sink listener failed";
  auto inst = StartWithRoutes(document(port));
  if (!inst) return inst.error().message();
  const std::size_t before = openDescriptors();

  std::vector<int> apps, sinks;
  auto closeAll = [&] {
    for (int fd : apps) ::close(fd);
    for (int fd : sinks) ::close(fd);
  };
  for (std::size_t i = 0; i < kFlows; ++i) {
    int s = ConnectTo("192.0.2.1", 80);
    if (s < 0) {
      closeAll();
      return "flow " + std::to_string(i) + ": connect: " + std::strerror(-s);
    }
    apps.push_back(s);
    std::string hello = "flow " + std::to_string(100000 + i);  // 11 bytes each
    ::send(s, hello.data(), hello.size(), MSG_NOSIGNAL);
  }
  // Every flow's bytes crossed the relay.
  std::set<std::string> arrived;
  timeval tv{5, 0};
  for (std::size_t i = 0; i < kFlows; ++i) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) break;
    sinks.push_back(c);
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[11];
    std::size_t got = 0;
    for (ssize_t n; got < sizeof buf && (n = ::recv(c, buf + got, sizeof buf - got, 0)) > 0;) got += n;
    arrived.insert(std::string(buf, got));
  }
  std::string failure;
  if (arrived.size() != kFlows || arrived.begin()->size() != 11) {
    failure = std::to_string(arrived.size()) + " of " + std::to_string(kFlows) + " flows relayed their bytes";
  }
  // The last bursts give their pipes back once their bytes have left.
  PipePool& pipes = SharedPipePool();
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       pipes.Taken() > 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::size_t held = openDescriptors() - before;
  const double engine = double(held - apps.size() - sinks.size()) / kFlows;
  if (failure.empty() && engine > 3.0) {
    failure = "the engine holds " + std::to_string(engine) + " descriptors per idle flow";
  }
  if (failure.empty() && pipes.PeakTaken() > KernelPipe::PoolCeiling()) failure = "pipe pool over its ceiling";
  closeAll();
  ::close(listener);
  return failure;
}

TEST(EngineTunFlows, ManyPlainFlowsHeldUnderALoweredDescriptorLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a TUN adapter (runs in a private network namespace)";
  EXPECT_EQ(orv::testing::RunInNewNetns(heldUnderTheLimit), "");
}

}  // namespace
}  // namespace orv::engine
