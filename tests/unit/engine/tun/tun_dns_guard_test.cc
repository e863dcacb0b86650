// The kill switch off, a tunnel running: a query to the host's configured
// resolver (an address on the local network, where a leak sink listens) is
// answered by the engine's DNS through the adapter, over UDP and TCP, in both
// families; the sink sees nothing. After the stop the host's DNS goes to its
// resolver again. All inside a network namespace of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "support/shell.h"
#include "unit/engine/peers.h"
#include "unit/engine/tun_datapath_env.h"

namespace orv::engine {
namespace {

using orv::testing::DnsResponder;
using namespace orv::engine::tunenv;

constexpr char kResolver4[] = "198.51.100.53";
constexpr char kResolver6[] = "2001:db8:1::53";

// Counts the IP packets that leave by v0 (arriving on its peer v1) for the
// resolver's addresses.
class LeakSink {
 public:
  LeakSink() {
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK, htons(ETH_P_ALL));
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(if_nametoindex("v1"));
    ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::inet_pton(AF_INET, kResolver4, resolver4_);
    ::inet_pton(AF_INET6, kResolver6, resolver6_);
  }
  ~LeakSink() { ::close(fd_); }
  // What arrived so far, waiting up to `waitMs` for the first one.
  int Count(int waitMs = 0) {
    pollfd p{fd_, POLLIN, 0};
    if (waitMs > 0) ::poll(&p, 1, waitMs);
    unsigned char buf[2048];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) {
      bool v4 = n >= 20 && buf[0] >> 4 == 4 && std::memcmp(buf + 16, resolver4_, 4) == 0;
      bool v6 = n >= 40 && buf[0] >> 4 == 6 && std::memcmp(buf + 24, resolver6_, 16) == 0;
      count_ += v4 || v6;
    }
    return count_;
  }

 private:
  int fd_;
  int count_ = 0;
  unsigned char resolver4_[4];
  unsigned char resolver6_[16];
};

std::string document(std::uint16_t upstream) {
  return R"({"log":{"loglevel":"none"},
    "dns":{"servers":[{"address":"127.0.0.1","port":)" + std::to_string(upstream) + R"(}]},
    "inbounds":[{"tag":"tun","protocol":"tun","settings":{"name":")" + kAdapter + R"(",
      "gateway":["172.19.0.1/30","fdfe:dcba:9876::1/126"],"dns":["172.19.0.2","fdfe:dcba:9876::2"]}}],
    "outbounds":[{"tag":"direct","protocol":"freedom"},{"tag":"dns-out","protocol":"dns"}]})";
}

// Asks `resolver` for example.test the way a stub resolver does, over UDP
// or TCP; empty when answered.
std::string ask(const char* resolver, bool tcp) {
  std::string where = std::string(tcp ? "TCP" : "UDP") + " query to " + resolver;
  int s = ConnectTo(resolver, 53, tcp ? SOCK_STREAM : SOCK_DGRAM);
  if (s < 0) return where + ": " + std::strerror(-s);
  std::string q = DnsResponder::Query(11, "example.test", 1);
  if (tcp) q = std::string{0, static_cast<char>(q.size())} + q;
  ::send(s, q.data(), q.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) {
    got.append(buf, static_cast<std::size_t>(n));
    if (!tcp || (got.size() >= 2 && got.size() >= 2u + (static_cast<unsigned char>(got[0]) << 8 |
                                                         static_cast<unsigned char>(got[1])))) {
      break;
    }
  }
  ::close(s);
  if (tcp && got.size() > 2) got = got.substr(2);
  if (got.size() <= 12 || DnsResponder::AnswerCount(got) != 1) return where + ": not answered";
  return "";
}

TEST(EngineTunDnsGuard, TheHostsResolverIsAnsweredThroughTheTunnelWithoutTheKillSwitch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a TUN adapter (runs in a private network namespace)";
  std::string failure = orv::testing::RunInNewNetns([]() -> std::string {
    // The local network, with the host's resolver on it, and main's default
    // routes through it; the resolver's link address is fixed, so nothing
    // but a query itself would reach the sink.
    std::string out = orv::test::ShellOutput(
        "ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up && "
        "ip addr add 198.51.100.1/24 dev v0 && ip addr add 2001:db8:1::1/64 dev v0 nodad && "
        "ip neigh add 198.51.100.53 lladdr 02:00:00:00:00:53 dev v0 nud permanent && "
        "ip -6 neigh add 2001:db8:1::53 lladdr 02:00:00:00:00:53 dev v0 nud permanent && "
        "ip route add default dev v0 && ip -6 route add default dev v0 && echo ok");
    if (out != "ok\n") return "network setup: " + out;
    LeakSink sink;
    DnsResponder upstream{{}};
    auto cfg = LoadConfig(document(upstream.port()));
    if (!cfg) return cfg.error().message();
    auto inst = Instance::Create(*cfg);
    if (!inst) return inst.error().message();
    if (Error e = (*inst)->Start()) return "start: " + e.message();
    for (const char* resolver : {kResolver4, kResolver6}) {
      for (bool tcp : {false, true}) {
        if (auto e = ask(resolver, tcp); !e.empty()) {
          return e + " (" + std::to_string(sink.Count()) + " packets at the leak sink)";
        }
      }
    }
    // Nothing listens at the resolver's address: the answers are the engine's.
    if (upstream.udpQueries() + upstream.tcpQueries() == 0) return "the engine's DNS server was never asked";
    if (int leaked = sink.Count(); leaked != 0) return std::to_string(leaked) + " packets reached the leak sink";

    (*inst)->Close();
    if (orv::test::ShellOutput("nft list tables").find("orvanta") != std::string::npos) return "a table is left";
    int s = ConnectTo(kResolver4, 53, SOCK_DGRAM);
    ::send(s, "after", 5, 0);
    ::close(s);
    if (sink.Count(5000) != 1) return "after the stop the query did not go to the host's resolver";
    return "";
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace orv::engine
