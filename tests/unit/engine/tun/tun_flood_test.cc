// Floods through the adapter from local processes, inside a network namespace
// of the test's own: the UDP table stays usable when full, a flood of new
// flows or of connections opened and dropped leaves others served, and the
// listener behind the adapter cannot be reached except through it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "unit/engine/peers.h"
#include "unit/engine/tun_datapath_env.h"

namespace orv::engine {
namespace {

using orv::testing::LoopbackServer;
using namespace orv::engine::tunenv;

// The table's size in the engine (tun_udp.h), and one app socket's share.
constexpr int kMaxFlows = 8192;
constexpr int kFlowsPerSource = 1024;

// Answers each datagram with its payload and the port it came from: each of
// the engine's flows has a socket of its own, so the port names the flow.
class PortEcho {
 public:
  PortEcho() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    loop_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf - 8, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        std::string out(buf, static_cast<std::size_t>(n));
        out += ":" + std::to_string(ntohs(from.sin_port));
        ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~PortEcho() {
    stop_ = true;
    loop_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

std::string document(std::uint16_t udpEcho, std::uint16_t tcpEcho) {
  auto local = [](std::uint16_t port) { return "\"127.0.0.1:" + std::to_string(port) + "\""; };
  return R"({"log":{"loglevel":"none"},
    "inbounds":[{"tag":"tun","protocol":"tun","settings":{"name":")" +
         std::string(kAdapter) + R"(","gateway":["172.19.0.1/30","fdfe:dcba:9876::1/126"]},
      "sniffing":{"enabled":true,"destOverride":["http","tls"]}}],
    "outbounds":[{"tag":"udp-echo","protocol":"freedom","settings":{"redirect":)" +
         local(udpEcho) + R"(}},
      {"tag":"tcp-echo","protocol":"freedom","settings":{"redirect":)" +
         local(tcpEcho) + R"(}}],
    "routing":{"rules":[{"type":"field","inboundTag":["tun"],"network":"tcp","outboundTag":"tcp-echo"}]}})";
}

// An unconnected UDP socket of an app, sending to many destinations.
struct AppSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  AppSocket() {
    int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  }
  ~AppSocket() { ::close(fd); }
  AppSocket(const AppSocket&) = delete;
  AppSocket& operator=(const AppSocket&) = delete;
};

// Destination `i` of the routed 198.51.100.0/24 and 192.0.2.0/24: a distinct
// address and port per index.
sockaddr_in destination(int i) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(1000 + i / 200));
  std::string ip = (i % 400 < 200 ? "198.51.100." : "192.0.2.") + std::to_string(1 + i % 200);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

void sendTo(const AppSocket& s, int dest, const std::string& payload) {
  sockaddr_in a = destination(dest);
  ::sendto(s.fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Sends "<tag>" to each destination in [from, to) and waits for every answer,
// sending again what is unanswered after a second (a flow keeps its socket,
// so a repeat opens nothing new). Returns the port each answer named, by
// destination; missing ones stay out.
std::map<int, std::string> exchange(const AppSocket& s, int from, int to, const std::string& tag) {
  std::map<int, std::string> got;
  for (int attempt = 0; attempt < 3 && static_cast<int>(got.size()) < to - from; ++attempt) {
    for (int i = from; i < to; ++i) {
      if (!got.count(i)) sendTo(s, i, tag + "/" + std::to_string(i));
    }
    pollfd p{s.fd, POLLIN, 0};
    while (static_cast<int>(got.size()) < to - from && ::poll(&p, 1, 1000) == 1) {
      char buf[256];
      ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      std::string answer(buf, static_cast<std::size_t>(n));
      auto slash = answer.find('/'), colon = answer.rfind(':');
      if (slash == std::string::npos || colon == std::string::npos || answer.compare(0, slash, tag) != 0) continue;
      got[std::stoi(answer.substr(slash + 1, colon - slash - 1))] = answer.substr(colon + 1);
    }
  }
  return got;
}

void raiseDescriptorLimit() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
}

TEST(EngineTunFlood, AFullUdpTableTakesNewFlowsAndAFloodLeavesOthersAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a TUN adapter (runs in a private network namespace)";
  std::string failure = orv::testing::RunInNewNetns([]() -> std::string {
    raiseDescriptorLimit();
    PortEcho echo;
    LoopbackServer tcpEcho(orv::testing::EchoHandler());
    auto inst = StartWithRoutes(document(echo.port(), tcpEcho.port()));
    if (!inst) return inst.error().message();
    // The table filled by eight sockets, each to its whole share, after one
    // flow answered alone: that one is then the oldest (answers also count
    // as use, and a batch's come back in any order).
    std::vector<std::unique_ptr<AppSocket>> fillers;
    for (int k = 0; k < kMaxFlows / kFlowsPerSource; ++k) fillers.push_back(std::make_unique<AppSocket>());
    auto first = exchange(*fillers[0], 0, 1, "first");
    if (first.size() != 1) return "the first flow was not answered";
    for (int k = 0; k < kMaxFlows / kFlowsPerSource; ++k) {
      for (int from = k == 0; from < kFlowsPerSource; from += 256) {
        int to = std::min(from + 256, kFlowsPerSource);
        auto got = exchange(*fillers[k], from, to, "fill");
        if (static_cast<int>(got.size()) != to - from) {
          return "filling: " + std::to_string(got.size()) + " of " + std::to_string(to - from) + " answered";
        }
      }
    }
    // One socket past its share: its new destination is dropped, not let in.
    if (!exchange(*fillers.back(), kFlowsPerSource, kFlowsPerSource + 1, "over").empty()) {
      return "a socket past its share of flows opened one more";
    }
    // The newest flow used again, so it is not the oldest idle one.
    auto newest = exchange(*fillers.back(), kFlowsPerSource - 1, kFlowsPerSource, "again");
    // A new app's flow into the full table is answered.
    AppSocket victim;
    if (exchange(victim, 0, 1, "new").size() != 1) return "a new flow into the full table was not answered";
    // It took the oldest flow's place: that one opens anew (a new socket),
    // the one used last kept its own.
    auto oldest = exchange(*fillers[0], 0, 1, "oldest");
    if (oldest.size() != 1 || oldest[0] == first[0]) return "the oldest flow was not the one evicted";
    auto kept = exchange(*fillers.back(), kFlowsPerSource - 1, kFlowsPerSource, "kept");
    if (kept.size() != 1 || newest.size() != 1 || kept.begin()->second != newest.begin()->second) {
      return "a flow just used was evicted";
    }
    // A flood of new flows from many sockets (each past its share most of the
    // time), while the victim opens new flows one after another: every one of
    // the victim's is answered.
    std::atomic<bool> stop{false};
    std::atomic<long> flooded{0};
    std::thread flood([&] {
      std::vector<std::unique_ptr<AppSocket>> sockets;
      for (int k = 0; k < 16; ++k) sockets.push_back(std::make_unique<AppSocket>());
      for (int i = 0; !stop; ++i) {
        for (auto& s : sockets) sendTo(*s, 2000 + i % 40000, "x");
        flooded += 16;
      }
    });
    int answered = 0;
    for (int i = 0; i < 50; ++i) answered += static_cast<int>(exchange(victim, 100 + i, 101 + i, "during").size());
    stop = true;
    flood.join();
    if (answered != 50) {
      return "during a flood of " + std::to_string(flooded.load()) + " datagrams, " + std::to_string(answered) +
             " of 50 new flows were answered";
    }
    return "";
  });
  EXPECT_EQ(failure, "");
}

// The port of the listener on the adapter's IPv4 address, from the kernel's table.
int listenerPort() {
  FILE* f = ::popen("ss -Hltn 'src 172.19.0.1' 2>/dev/null", "r");
  if (!f) return -1;
  char line[512];
  int port = -1;
  while (std::fgets(line, sizeof line, f)) {
    const char* at = std::strstr(line, "172.19.0.1");
    if (at) port = std::atoi(std::strchr(at, ':') + 1);
  }
  ::pclose(f);
  return port;
}

// Whether a connection to `ip`:`port` opens within a second: on loopback it
// would at once; a listener that drops the SYN never answers.
bool connectsLocally(const char* ip, std::uint16_t port) {
  socklen_t len;
  auto ss = SocketAddress(ip, port, len);
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ::connect(s, reinterpret_cast<sockaddr*>(&ss), len);
  pollfd p{s, POLLOUT, 0};
  int error = 1;
  socklen_t el = sizeof error;
  if (::poll(&p, 1, 1000) == 1) ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &el);
  ::close(s);
  return error == 0;
}

std::string echoOnce(const char* ip) {
  int s = ConnectTo(ip, 80);
  if (s < 0) return std::string("connect: ") + std::strerror(-s);
  ::send(s, "ping", 4, MSG_NOSIGNAL);
  char buf[4];
  ssize_t n = ::recv(s, buf, sizeof buf, MSG_WAITALL);
  ::close(s);
  return n == 4 && std::memcmp(buf, "ping", 4) == 0 ? "" : "no echo (" + std::to_string(n) + ")";
}

TEST(EngineTunFlood, ConnectionsDroppedAtOnceDoNotLockOutNewOnesAndTheListenerIsTheAdapters) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a TUN adapter (runs in a private network namespace)";
  std::string failure = orv::testing::RunInNewNetns([]() -> std::string {
    raiseDescriptorLimit();
    PortEcho udpEcho;
    LoopbackServer tcpEcho(orv::testing::EchoHandler());
    auto inst = StartWithRoutes(document(udpEcho.port(), tcpEcho.port()));
    if (!inst) return inst.error().message();
    if (auto e = echoOnce("192.0.2.1"); !e.empty()) return "before the flood: " + e;
    // Connections opened and dropped at once, more than the half-open table
    // holds: the app's stack resets each when the listener's answer comes.
    for (int i = 0; i < 6000; ++i) {
      socklen_t len;
      auto ss = SocketAddress("192.0.2.1", static_cast<std::uint16_t>(1000 + i % 50000), len);
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(s, reinterpret_cast<sockaddr*>(&ss), len);
      ::close(s);
    }
    for (const char* ip : {"192.0.2.1", "2001:db8::1"}) {
      if (auto e = echoOnce(ip); !e.empty()) return std::string("after the flood via ") + ip + ": " + e;
    }
    // A local process reaching the listener by the adapter's address, not
    // through the adapter, is refused.
    int port = listenerPort();
    if (port <= 0) return "no listener on 172.19.0.1";
    if (connectsLocally("172.19.0.1", static_cast<std::uint16_t>(port))) {
      return "a local process reached the listener on port " + std::to_string(port) + " without the adapter";
    }
    return "";
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace orv::engine
