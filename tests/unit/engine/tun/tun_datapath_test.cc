// Traffic entering the adapter, end to end, inside a network namespace of the
// test's own: apps' sockets reach addresses routed into the adapter, and the
// engine's freedom outbounds redirect every flow to servers on the
// namespace's loopback (so the engine's own sockets never enter the adapter).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "engine/engine.h"
#include "engine/stats.h"
#include "unit/engine/peers.h"
#include "unit/engine/tun_datapath_env.h"

namespace orv::engine {
namespace {

using orv::testing::DnsResponder;
using orv::testing::LoopbackServer;
using orv::testing::UdpEchoServer;
using namespace orv::engine::tunenv;

struct Peers {
  LoopbackServer echo{orv::testing::EchoHandler()};
  UdpEchoServer udpEcho;
  DnsResponder dns{{.silentUnder = "never.test"}};
  // Reads a byte, then resets the connection.
  LoopbackServer resetter{[](int fd) {
    char c;
    if (::recv(fd, &c, 1, 0) == 1) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
  }};
  std::uint16_t closedPort = orv::testing::FreeLoopbackPort();  // nothing listens there
};

// Port 80 echoes, 81 is refused, 82 resets, 9 is a blackhole, UDP port 7 echoes; the
// adapter's DNS server 192.0.2.53 is answered by the dns outbound.
std::string document(const Peers& p, int mtu) {
  auto local = [](std::uint16_t port) { return "\"127.0.0.1:" + std::to_string(port) + "\""; };
  return R"({"log":{"loglevel":"none"},"stats":{},
    "policy":{"system":{"statsInboundUplink":true,"statsInboundDownlink":true}},
    "dns":{"tag":"dns-in","servers":[{"address":"127.0.0.1","port":)" +
         std::to_string(p.dns.port()) + R"(}]},
    "inbounds":[{"tag":"tun","protocol":"tun","settings":{"name":")" +
         kAdapter + R"(","mtu":)" + std::to_string(mtu) + R"(,
      "gateway":["172.19.0.1/30","fdfe:dcba:9876::1/126"],"dns":["192.0.2.53"]}}],
    "outbounds":[{"tag":"direct","protocol":"freedom"},
      {"tag":"echo","protocol":"freedom","settings":{"redirect":)" +
         local(p.echo.port()) + R"(}},
      {"tag":"closed","protocol":"freedom","settings":{"redirect":)" +
         local(p.closedPort) + R"(}},
      {"tag":"reset","protocol":"freedom","settings":{"redirect":)" +
         local(p.resetter.port()) + R"(}},
      {"tag":"udp-echo","protocol":"freedom","settings":{"redirect":)" +
         local(p.udpEcho.port()) + R"(}},
      {"tag":"block","protocol":"blackhole"},{"tag":"dns-out","protocol":"dns"}],
    "routing":{"rules":[
      {"type":"field","inboundTag":["tun"],"network":"tcp","port":"80","outboundTag":"echo"},
      {"type":"field","inboundTag":["tun"],"network":"tcp","port":"81","outboundTag":"closed"},
      {"type":"field","inboundTag":["tun"],"network":"tcp","port":"82","outboundTag":"reset"},
      {"type":"field","inboundTag":["tun"],"port":"9","outboundTag":"block"},
      {"type":"field","inboundTag":["tun"],"network":"udp","port":"7","outboundTag":"udp-echo"}]}})";
}

std::uint64_t digest(std::uint64_t h, const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
  return h;
}

// Sends `total` pseudo-random bytes, half-closes, and checks that the same
// bytes come back before the end.
std::string echoDigest(const char* ip, std::size_t total) {
  int s = ConnectTo(ip, 80);
  if (s < 0) return std::string("connect ") + ip + ": " + std::strerror(-s);
  std::uint64_t sent = 14695981039346656037ull;
  std::thread writer([&] {
    std::mt19937_64 rng(7);
    std::vector<char> chunk(64 * 1024);
    for (std::size_t done = 0; done < total;) {
      for (auto& c : chunk) c = static_cast<char>(rng());
      std::size_t n = std::min(chunk.size(), total - done);
      sent = digest(sent, chunk.data(), n);
      for (std::size_t off = 0; off < n;) {
        ssize_t w = ::send(s, chunk.data() + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) return;
        off += static_cast<std::size_t>(w);
      }
      done += n;
    }
    ::shutdown(s, SHUT_WR);  // the echo's end follows ours
  });
  std::uint64_t got = 14695981039346656037ull;
  std::size_t received = 0;
  char buf[64 * 1024];
  for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) {
    got = digest(got, buf, static_cast<std::size_t>(n));
    received += static_cast<std::size_t>(n);
  }
  writer.join();
  ::close(s);
  if (received != total) return std::string("echo via ") + ip + ": " + std::to_string(received) + " of " +
                                std::to_string(total) + " bytes came back";
  if (got != sent) return std::string("echo via ") + ip + ": the bytes came back changed";
  return "";
}

std::string udpEcho(const char* ip, std::size_t size) {
  int s = ConnectTo(ip, 7, SOCK_DGRAM);
  if (s < 0) return "udp socket";
  std::string out(size, 'u');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 31);
  std::string back(size + 1, '\0');
  ssize_t n = -1;
  // UDP may lose the first datagram while the flow opens; the app retries.
  for (int attempt = 0; attempt < 3 && n < 0; ++attempt) {
    ::send(s, out.data(), out.size(), 0);
    n = ::recv(s, back.data(), back.size(), 0);
  }
  ::close(s);
  if (n != static_cast<ssize_t>(size) || back.substr(0, size) != out) {
    return std::string("udp echo via ") + ip + " of " + std::to_string(size) + " bytes: got " + std::to_string(n);
  }
  return "";
}

std::string dnsOverUdp() {
  int s = ConnectTo("192.0.2.53", 53, SOCK_DGRAM);
  std::string q = DnsResponder::Query(9, "example.test", 1);
  ::send(s, q.data(), q.size(), 0);
  char buf[512];
  ssize_t n = ::recv(s, buf, sizeof buf, 0);
  ::close(s);
  if (n <= 12 || DnsResponder::AnswerCount(std::string(buf, static_cast<std::size_t>(n))) != 1) {
    return "no DNS answer over UDP through the adapter";
  }
  return "";
}

std::string dnsOverTcp() {
  int s = ConnectTo("192.0.2.53", 53);
  if (s < 0) return std::string("dns over tcp: ") + std::strerror(-s);
  std::string q = DnsResponder::Query(10, "example.test", 28);
  std::string framed = std::string{0, static_cast<char>(q.size())} + q;
  ::send(s, framed.data(), framed.size(), 0);
  ::shutdown(s, SHUT_WR);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(s);
  if (got.size() <= 2 || DnsResponder::AnswerCount(got.substr(2)) != 1) return "no DNS answer over TCP";
  return "";
}

// An echo request to `ip` over a raw socket, answered with the same data.
std::string ping(const char* ip) {
  bool v6 = std::strchr(ip, ':') != nullptr;
  socklen_t len;
  auto ss = SocketAddress(ip, 0, len);
  int s = ::socket(ss.ss_family, SOCK_RAW, v6 ? IPPROTO_ICMPV6 : IPPROTO_ICMP);
  if (s < 0) return "raw socket";
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // type, code, checksum (the kernel fills ICMPv6's; 0 works for the
  // request here because the reply's is checked), identifier, sequence, data
  unsigned char req[16] = {static_cast<unsigned char>(v6 ? 128 : 8), 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
  if (!v6) {
    std::uint32_t sum = 0;
    for (int i = 0; i < 16; i += 2) sum += req[i] << 8 | req[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    req[2] = static_cast<unsigned char>(~sum >> 8);
    req[3] = static_cast<unsigned char>(~sum);
  }
  ::sendto(s, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&ss), len);
  unsigned char buf[256];
  for (;;) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n < 0) break;
    // IPv4 raw sockets see the IP header; IPv6 ones do not.
    std::size_t at = v6 ? 0 : static_cast<std::size_t>(buf[0] & 0x0f) * 4;
    if (static_cast<std::size_t>(n) < at + 16) continue;
    bool reply = buf[at] == (v6 ? 129 : 0) && std::memcmp(buf + at + 4, req + 4, 12) == 0;
    if (reply) {
      ::close(s);
      return "";
    }
  }
  ::close(s);
  return std::string("no echo reply from ") + ip;
}

Result<std::unique_ptr<Instance>> startEngine(const Peers& peers, int mtu) {
  return StartWithRoutes(document(peers, mtu));
}

std::string scenario(int mtu, std::size_t bytes) {
  Peers peers;
  auto inst = startEngine(peers, mtu);
  if (!inst) return inst.error().message();
  for (const char* ip : {"192.0.2.1", "2001:db8::1"}) {
    if (auto e = echoDigest(ip, bytes); !e.empty()) return e;
  }
  // The largest datagram the adapter's MTU lets through without fragments.
  for (std::size_t size : {std::size_t{1}, std::size_t(mtu - 28)}) {
    if (auto e = udpEcho("192.0.2.1", size); !e.empty()) return e;
  }
  if (auto e = udpEcho("2001:db8::1", std::size_t(mtu - 48)); !e.empty()) return e;
  const Stats* stats = (*inst)->stats();
  std::int64_t up = stats->Value(InboundCounterName("tun", true)).value_or(0);
  if (up < static_cast<std::int64_t>(2 * bytes)) return "inbound uplink counted " + std::to_string(up);
  return "";
}

TEST(EngineTunDatapath, TcpAndUdpCrossTheAdapterIntactAtEachMtu) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a TUN adapter (runs in a private network namespace)";
  struct Case {
    int mtu;
    std::size_t bytes;
  } cases[] = {{1500, 50 << 20}, {1280, 4 << 20}, {9000, 4 << 20}};
  for (const auto& c : cases) {
    EXPECT_EQ(orv::testing::RunInNewNetns([&] { return scenario(c.mtu, c.bytes); }), "") << "MTU " << c.mtu;
  }
}

std::string sendQuery(int s, std::uint16_t id, const std::string& name) {
  std::string q = DnsResponder::Query(id, name, 1);
  return ::send(s, q.data(), q.size(), 0) == static_cast<ssize_t>(q.size()) ? "" : "send a query";
}

// The next answer on `s`, empty when none came in time.
std::string readAnswer(int s) {
  char buf[512];
  ssize_t n = ::recv(s, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// A lookup from a socket of its own (a port of its own), as resolvers make.
std::string lookedUp(std::uint16_t id) {
  int s = ConnectTo("192.0.2.53", 53, SOCK_DGRAM);
  std::string e = sendQuery(s, id, "example.test");
  std::string a = e.empty() ? readAnswer(s) : "";
  ::close(s);
  if (a.size() < 12 || DnsResponder::AnswerCount(a) != 1 || a[0] != static_cast<char>(id >> 8) ||
      a[1] != static_cast<char>(id)) {
    return "lookup " + std::to_string(id) + " was not answered (rcode " + std::to_string(DnsResponder::Rcode(a)) + ")";
  }
  return "";
}

// Names never answered, asked from one socket and from many, do not starve
// the lookups of others; what is over the bounds is answered SERVFAIL at
// once, with the query's id and question.
TEST(EngineTunDatapath, DnsFloodsGetServfailWhileOthersAreAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a TUN adapter (runs in a private network namespace)";
  std::string failure = orv::testing::RunInNewNetns([]() -> std::string {
    Peers peers;
    auto inst = startEngine(peers, 1500);
    if (!inst) return inst.error().message();
    // One source: its first 16 wait for the silent server, the rest are
    // refused and come back before any of those.
    constexpr int kFlood = 300, kShare = 16;
    int flood = ConnectTo("192.0.2.53", 53, SOCK_DGRAM);
    int room = 4 << 20;  // every refusal is kept until read
    ::setsockopt(flood, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    for (int id = 1; id <= kFlood; ++id) {
      if (auto e = sendQuery(flood, static_cast<std::uint16_t>(id), "n" + std::to_string(id) + ".never.test"); !e.empty()) return e;
    }
    if (auto e = lookedUp(1000); !e.empty()) return e + " during a flood from one source";
    for (int i = 0; i < kFlood - kShare; ++i) {
      std::string a = readAnswer(flood);
      if (a.size() < 12) return "refused query " + std::to_string(i) + " got no answer";
      int id = static_cast<unsigned char>(a[0]) << 8 | static_cast<unsigned char>(a[1]);
      std::string asked = "n" + std::to_string(id) + ".never.test";
      std::string q = DnsResponder::Query(static_cast<std::uint16_t>(id), asked, 1);
      if (id <= kShare || DnsResponder::Rcode(a) != 2 || a.compare(12, q.size() - 12, q, 12) != 0) {
        return "answer " + std::to_string(i) + ": id " + std::to_string(id) + ", rcode " +
               std::to_string(DnsResponder::Rcode(a)) + ", not the refused query's SERVFAIL";
      }
    }
    ::close(flood);
    // Many sources, more than all the slots: the oldest of them make room,
    // and a lookup asked now is answered.
    std::vector<int> many;
    for (int i = 0; i < kFlood; ++i) {
      many.push_back(ConnectTo("192.0.2.53", 53, SOCK_DGRAM));
      if (auto e = sendQuery(many.back(), 7, "m" + std::to_string(i) + ".never.test"); !e.empty()) return e;
    }
    std::string during;
    for (std::uint16_t id = 2000; id < 2010 && during.empty(); ++id) during = lookedUp(id);
    for (int s : many) ::close(s);
    if (!during.empty()) return during + " during a flood from many sources";
    return "";
  });
  EXPECT_EQ(failure, "");
}

// Datagrams above the MTU reach the adapter as fragments, and the echo
// comes back larger than the MTU too.
TEST(EngineTunDatapath, DatagramsLargerThanTheMtuCrossBothWays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a TUN adapter (runs in a private network namespace)";
  for (int mtu : {1500, 1280}) {
    std::string failure = orv::testing::RunInNewNetns([mtu]() -> std::string {
      Peers peers;
      auto inst = startEngine(peers, mtu);
      if (!inst) return inst.error().message();
      // Sees every packet the engine writes into the adapter: the kernel
      // takes larger ones too, but a link of that MTU would not.
      int tap = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK, htons(ETH_P_ALL));
      sockaddr_ll at{};
      at.sll_family = AF_PACKET;
      at.sll_protocol = htons(ETH_P_ALL);
      at.sll_ifindex = static_cast<int>(if_nametoindex(kAdapter));
      if (tap < 0 || ::bind(tap, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return "packet socket";
      for (const char* ip : {"192.0.2.1", "2001:db8::1"}) {
        for (std::size_t size : {std::size_t{4000}, std::size_t{65000}}) {
          if (auto e = udpEcho(ip, size); !e.empty()) return e;
        }
      }
      std::vector<char> buf(70000);
      ssize_t largest = 0;
      for (ssize_t n; (n = ::recv(tap, buf.data(), buf.size(), 0)) >= 0;) largest = std::max(largest, n);
      ::close(tap);
      if (largest > mtu) return "a packet of " + std::to_string(largest) + " bytes crossed the adapter";
      return "";
    });
    EXPECT_EQ(failure, "") << "MTU " << mtu;
  }
}

TEST(EngineTunDatapath, RefusalsResetsDnsAndPingsPassThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a TUN adapter (runs in a private network namespace)";
  std::string failure = orv::testing::RunInNewNetns([]() -> std::string {
    Peers peers;
    auto inst = startEngine(peers, 1500);
    if (!inst) return inst.error().message();
    // A refused destination and a blackhole are refused connections to the
    // app, not connections that open and then die.
    for (const char* ip : {"192.0.2.1", "2001:db8::1"}) {
      for (std::uint16_t port : {81, 9}) {
        int s = ConnectTo(ip, port);
        if (s != -ECONNREFUSED) {
          if (s >= 0) ::close(s);
          return std::string("connect ") + ip + " port " + std::to_string(port) + ": not refused (" +
                 (s < 0 ? std::strerror(-s) : "connected") + ")";
        }
      }
    }
    // A reset by the destination reaches the app as a reset; the app may
    // then open the same connection again from the same port.
    for (const char* ip : {"192.0.2.1", "2001:db8::1"}) {
      std::uint16_t localPort = 0;
      for (int round = 0; round < 2; ++round) {
        int s = ConnectTo(ip, 82, SOCK_STREAM, localPort);
        if (s < 0) return std::string("connect to the resetting server: ") + std::strerror(-s);
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len);
        localPort = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);  // same offset in sockaddr_in6
        char c = 'r';
        ::send(s, &c, 1, 0);
        ssize_t n = ::recv(s, &c, 1, 0);
        int err = errno;
        ::close(s);
        if (n != -1 || err != ECONNRESET) {
          return std::string("reset via ") + ip + ": recv gave " + std::to_string(n) + " (" + std::strerror(err) + ")";
        }
      }
    }
    if (auto e = dnsOverUdp(); !e.empty()) return e;
    if (auto e = dnsOverTcp(); !e.empty()) return e;
    // The adapter's prefix answers pings; elsewhere they are dropped.
    for (const char* ip : {"172.19.0.2", "fdfe:dcba:9876::2"}) {
      if (auto e = ping(ip); !e.empty()) return e;
    }
    if (peers.dns.udpQueries() < 1 || peers.dns.tcpQueries() + peers.dns.udpQueries() < 2) {
      return "the DNS server saw " + std::to_string(peers.dns.udpQueries()) + " UDP queries";
    }
    return "";
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace orv::engine
