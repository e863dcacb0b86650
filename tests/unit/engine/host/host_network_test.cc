#include "support/shell.h"
#include "engine/host/host_network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>

#include "engine/tun/packet_port.h"
#include "engine/tun/tun_device.h"
#include "unit/engine/netstack_craft.h"
#include "unit/engine/peers.h"

namespace orv::engine {
namespace {

std::string sh(const std::string& cmd) { return orv::test::ShellOutput(cmd); }

// Everything Install, KillSwitch and the leftover removal may touch.
std::string snapshot() {
  return sh("ip -4 rule show; ip -6 rule show; ip -4 route show table all; ip -6 route show table all; "
            "nft list ruleset");
}

// Runs `body` in a new network namespace holding the adapter orvtest0
// (203.0.113.1/24, 2001:db8:ff::1/64) and a veth pair v0-v1 standing for the
// local network, with main's default routes through v0 to neighbours that
// never need resolving.
std::string withNetwork(const std::function<std::string(TunDevice&)>& body) {
  return orv::testing::RunInNewNetns([&]() -> std::string {
    TunConfig c;
    c.name = "orvtest0";
    c.mtu = 1400;
    c.gateway = {*IpPrefix::Parse("203.0.113.1/24"), *IpPrefix::Parse("2001:db8:ff::1/64")};
    auto tun = TunDevice::Open(c);
    if (!tun) return "tun: " + tun.error().message();
    std::string out = sh(
        "ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up && "
        "ip addr add 198.51.100.1/24 dev v0 && ip addr add 2001:db8:1::1/64 dev v0 nodad && "
        "ip neigh add 198.51.100.2 lladdr 02:00:00:00:00:02 dev v0 nud permanent && "
        "ip -6 neigh add 2001:db8:1::2 lladdr 02:00:00:00:00:02 dev v0 nud permanent && "
        "ip route add default via 198.51.100.2 && ip -6 route add default via 2001:db8:1::2 && echo ok");
    if (out != "ok\n") return "network setup: " + out;
    return body(**tun);
  });
}

std::vector<IpPrefix> everything() { return {*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")}; }

int socketMark(int fd) {
  std::uint32_t mark = 0;
  socklen_t len = sizeof mark;
  ::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len);
  return static_cast<int>(mark);
}

// BypassAdapter's mark on a fresh UDP socket.
int markGiven() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  Error e = BypassAdapter(fd);
  int mark = e ? -1 : socketMark(fd);
  ::close(fd);
  return mark;
}

TEST(HostRoutes, SendsUnmarkedTrafficIntoTheAdapterAndRemovesExactlyWhatItAdded) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing routes and rules needs root (runs in a private network namespace)";
  std::string failure = withNetwork([](TunDevice&) -> std::string {
    std::string before = snapshot();
    if (markGiven() != 0) return "socket marked while nothing is installed";

    auto routes = HostRoutes::Install("orvtest0", everything());
    if (!routes) return "install: " + routes.error().message();
    if (markGiven() != static_cast<int>(kBypassMark)) return "socket not marked while routes are installed";
    struct Lookup {
      const char* command;
      const char* expected;
    };
    // Unmarked traffic takes the adapter, marked traffic main's default
    // route, and the local network stays on main either way.
    for (const Lookup& l : {
             Lookup{"ip route get 192.0.2.1", "dev orvtest0 table 20306"},
             Lookup{"ip route get 192.0.2.1 mark 0x4f52", "via 198.51.100.2 dev v0"},
             Lookup{"ip route get 198.51.100.9", "198.51.100.9 dev v0"},
             Lookup{"ip -6 route get 2001:db8:abcd::1", "dev orvtest0 table 20306"},
             Lookup{"ip -6 route get 2001:db8:abcd::1 mark 0x4f52", "via 2001:db8:1::2 dev v0"},
             Lookup{"ip -6 route get 2001:db8:1::9", "2001:db8:1::9 from :: dev v0"},
         }) {
      std::string out = sh(l.command);
      if (out.find(l.expected) == std::string::npos) return std::string(l.command) + " gave: " + out;
    }

    if (Error e = (*routes)->Remove()) return "remove: " + e.message();
    if (Error e = (*routes)->Remove()) return "second remove: " + e.message();
    if (std::string after = snapshot(); after != before) return "left changed:\n" + before + "---\n" + after;
    if (markGiven() != 0) return "socket marked after removal";
    return "";
  });
  EXPECT_EQ(failure, "");
}

TEST(HostRoutes, FailureHalfwayUndoesWhatWasAddedAndNamesTheStep) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing routes and rules needs root (runs in a private network namespace)";
  std::string failure = withNetwork([](TunDevice&) -> std::string {
    auto missing = HostRoutes::Install("orvtest9", everything());
    if (missing || missing.error().message().find("orvtest9") == std::string::npos) return "missing adapter not named";
    // Someone else's identical rule makes the very last step fail; it must
    // survive the undo.
    sh("ip -6 rule add pref 20306 not fwmark 0x4f52 lookup 20306");
    std::string before = snapshot();
    auto routes = HostRoutes::Install("orvtest0", everything());
    if (routes) return "install succeeded over an existing rule";
    if (routes.error().message().find("rule 20306 of IPv6") == std::string::npos || routes.error().code() != EEXIST) {
      return "unexpected error: " + routes.error().message();
    }
    if (std::string after = snapshot(); after != before) return "not undone:\n" + before + "---\n" + after;
    if (markGiven() != 0) return "sockets still marked after a failed install";
    return "";
  });
  EXPECT_EQ(failure, "");
}

TEST(HostLeftovers, RemovesWhatAKilledRunLeftAndThenFindsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing routes and firewall needs root (runs in a private network namespace)";
  std::string failure = withNetwork([](TunDevice&) -> std::string {
    std::string before = snapshot();
    // The child ends like a killed process: nothing it installed is removed.
    pid_t pid = ::fork();
    if (pid == 0) {
      auto routes = HostRoutes::Install("orvtest0", everything());
      auto ks = KillSwitch::Install("orvtest0");
      auto guard = DnsGuard::Install("orvtest0", {*IpAddress::Parse("203.0.113.2")});
      ::_exit(routes && ks && guard ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "install in the child failed";
    if (snapshot() == before) return "the child left nothing to remove";

    auto removed = RemoveHostLeftovers();
    if (!removed) return "remove: " + removed.error().message();
    std::vector<std::string> expected = {
        "removed firewall table orvanta_dns",
        "replaced firewall table orvanta by a block held until the tunnel starts again or is stopped",
        "removed rule 20305 of IPv4", "removed rule 20306 of IPv4", "removed route 0.0.0.0/0 of table 20306",
        "removed rule 20305 of IPv6", "removed rule 20306 of IPv6", "removed route ::/0 of table 20306",
    };
    if (*removed != expected) {
      std::string got;
      for (const auto& l : *removed) got += l + "\n";
      return "removed:\n" + got;
    }
    // The killed run had the kill switch on: the host stays blocked, with
    // nothing let through for an adapter, and engine sockets pass.
    if (!KillSwitchHeld()) return "no block held";
    std::string held = sh("nft list table inet orvanta");
    if (held.find("policy drop") == std::string::npos || held.find("orvtest0") != std::string::npos) {
      return "held block:\n" + held;
    }
    if (markGiven() != static_cast<int>(kBypassMark)) return "engine sockets not marked while a block is held";
    if (Error e = ReleaseKillSwitch()) return "release: " + e.message();
    if (std::string after = snapshot(); after != before) return "left changed:\n" + before + "---\n" + after;
    auto again = RemoveHostLeftovers();
    if (!again || !again->empty()) return "second removal found something";
    return "";
  });
  EXPECT_EQ(failure, "");
}

// Sees datagrams leave by v0 (arriving on its peer v1) or by the adapter, by
// the tag they carry.
class Observer {
 public:
  explicit Observer(int tunFd) : tun_(tunFd) {
    wire_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK, htons(ETH_P_ALL));
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(if_nametoindex("v1"));
    ::bind(wire_, reinterpret_cast<sockaddr*>(&at), sizeof at);
  }
  ~Observer() { ::close(wire_); }

  // Waits up to five seconds for every tag in `awaited`; returns every tag
  // seen, each prefixed with where it left ("v0 " or "tun ").
  std::set<std::string> collect(const std::set<std::string>& awaited) {
    std::set<std::string> seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto missing = [&] {
      for (const auto& a : awaited) {
        if (!seen.count(a)) return true;
      }
      return false;
    };
    while (missing()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p[2] = {{wire_, POLLIN, 0}, {tun_, POLLIN, 0}};
      if (::poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
      drain(wire_, "v0 ", 0, seen);
      drain(tun_, "tun ", kAdapterHeader, seen);
    }
    drain(wire_, "v0 ", 0, seen);
    drain(tun_, "tun ", kAdapterHeader, seen);
    return seen;
  }

 private:
  // An adapter made by TunDevice::Open puts the kernel's offload description
  // before each packet.
  static constexpr std::size_t kAdapterHeader = std::tuple_size_v<decltype(PacketOffload::adapterHeader)>;

  // The tag is the UDP payload of an IPv4 or IPv6 packet (after `skip` bytes).
  static void drain(int fd, const std::string& where, std::size_t skip, std::set<std::string>& seen) {
    std::uint8_t raw[2048];
    ssize_t got;
    while ((got = ::read(fd, raw, sizeof raw)) > static_cast<ssize_t>(skip)) {
      const std::uint8_t* buf = raw + skip;
      ssize_t n = got - static_cast<ssize_t>(skip);
      std::size_t header = (buf[0] >> 4) == 4 ? (buf[0] & 0xf) * 4u : 40u;
      int proto = (buf[0] >> 4) == 4 ? buf[9] : buf[6];
      if (proto != IPPROTO_UDP || static_cast<std::size_t>(n) <= header + 8) continue;
      auto* payload = reinterpret_cast<const char*>(buf) + header + 8;
      seen.insert(where + std::string(payload, static_cast<std::size_t>(n) - header - 8));
    }
  }
  int tun_;
  int wire_;
};

struct Datagram {
  const char* tag;
  const char* to;
  std::uint16_t port;
  std::uint16_t fromPort;  // 0: any
  bool marked;
};

void send(const Datagram& d) {
  bool v6 = std::strchr(d.to, ':') != nullptr;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  if (d.marked) {
    std::uint32_t mark = kBypassMark;
    ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  }
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_storage to{}, from{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, d.to, &a->sin6_addr);
    // Link-scoped addresses leave by the local network's interface.
    if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr) || IN6_IS_ADDR_MC_LINKLOCAL(&a->sin6_addr)) {
      a->sin6_scope_id = if_nametoindex("v0");
    }
    a->sin6_port = htons(d.port);
    reinterpret_cast<sockaddr_in6*>(&from)->sin6_family = AF_INET6;
    reinterpret_cast<sockaddr_in6*>(&from)->sin6_port = htons(d.fromPort);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, d.to, &a->sin_addr);
    a->sin_port = htons(d.port);
    reinterpret_cast<sockaddr_in*>(&from)->sin_family = AF_INET;
    reinterpret_cast<sockaddr_in*>(&from)->sin_port = htons(d.fromPort);
    len = sizeof *a;
  }
  if (d.fromPort) ::bind(fd, reinterpret_cast<sockaddr*>(&from), len);
  // A dropped datagram fails here with EPERM; the observer is the judge.
  ::sendto(fd, d.tag, std::strlen(d.tag), 0, reinterpret_cast<sockaddr*>(&to), len);
  ::close(fd);
}

// A datagram arriving from the local network (through v1 into v0) as
// `Spec` describes it.
void arrive(const netstack::craft::Spec& spec) {
  auto packet = netstack::craft::Craft(spec).bytes;
  int fd = ::socket(AF_PACKET, SOCK_DGRAM, 0);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_IP);
  to.sll_ifindex = static_cast<int>(if_nametoindex("v1"));
  to.sll_halen = 6;
  ifreq v0{};
  std::strcpy(v0.ifr_name, "v0");
  ::ioctl(fd, SIOCGIFHWADDR, &v0);
  std::memcpy(to.sll_addr, v0.ifr_hwaddr.sa_data, 6);
  ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

std::string listSeen(const std::set<std::string>& seen) {
  std::string got;
  for (const auto& s : seen) got += "[" + s + "] ";
  return got;
}

TEST(KillSwitch, LetsOnlyTheAdapterMarkedSocketsAndDhcpOutUntilRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the firewall needs root (runs in a private network namespace)";
  std::string failure = withNetwork([](TunDevice& tun) -> std::string {
    Observer observer(tun.fd());
    // A table left behind by an earlier run is replaced, not added to.
    sh("nft add table inet orvanta && nft add chain inet orvanta stale");
    auto ks = KillSwitch::Install("orvtest0");
    if (!ks) return "install: " + ks.error().message();
    if (std::string t = sh("nft list table inet orvanta"); t.find("stale") != std::string::npos) return "kept: " + t;

    // The firewall decides within sendto; one let through wrongly would be
    // queued ahead of the last awaited datagram, so collect sees it. DHCP
    // passes only from the client's port to the servers' broadcast and
    // multicast addresses (or a server that answered, below).
    const Datagram sent[] = {
        {"plain", "198.51.100.2", 9, 0, false},
        {"dns", "198.51.100.2", 53, 0, false},
        {"dns6", "2001:db8:1::2", 53, 0, false},
        {"dhcp-wrong-port", "198.51.100.2", 67, 0, false},
        {"dhcp-unknown-server", "198.51.100.2", 67, 68, false},
        {"dhcp6-any-port", "2001:db8:1::2", 547, 0, false},
        {"dhcp6-global", "2001:db8:1::2", 547, 546, false},
        {"dhcp6-any-port-multicast", "ff02::1:2", 547, 0, false},
        {"adapter", "203.0.113.9", 53, 0, false},
        {"dhcp", "255.255.255.255", 67, 68, false},
        {"dhcp6", "ff02::1:2", 547, 546, false},
        {"marked", "198.51.100.2", 53, 0, true},
        {"marked6", "2001:db8:1::2", 53, 0, true},
    };
    for (const auto& d : sent) send(d);
    std::set<std::string> expected = {"tun adapter", "v0 dhcp", "v0 dhcp6", "v0 marked", "v0 marked6"};
    if (auto seen = observer.collect(expected); seen != expected) return "while installed saw: " + listSeen(seen);

    // The server answered: renewals may go to it, and to it alone. (The
    // observer sees the answer leave v1.)
    arrive({.src = "198.51.100.2", .dst = "198.51.100.1", .protocol = netstack::kProtoUdp, .sport = 67, .dport = 68,
            .payload = {'o', 'f', 'f', 'e', 'r'}});
    observer.collect({"v0 offer"});
    sh("ip neigh add 198.51.100.3 lladdr 02:00:00:00:00:03 dev v0 nud permanent");
    send({"dhcp-renew", "198.51.100.2", 67, 68, false});
    send({"dhcp-renew-other", "198.51.100.3", 67, 68, false});
    send({"marked-last", "198.51.100.2", 53, 0, true});
    expected = {"v0 dhcp-renew", "v0 marked-last"};
    if (auto seen = observer.collect(expected); seen != expected) return "after the server's answer saw: " + listSeen(seen);

    if (Error e = (*ks)->Remove()) return "remove: " + e.message();
    if (sh("nft list tables").find("orvanta") != std::string::npos) return "table still there";
    send({"after", "198.51.100.2", 53, 0, false});
    if (auto seen = observer.collect({"v0 after"}); seen != std::set<std::string>{"v0 after"}) {
      return "traffic does not flow after removal";
    }
    return "";
  });
  EXPECT_EQ(failure, "");
}

// A namespace routed through the host (a VM's, a container's, a shared
// hotspot's client): while the kill switch is up nothing it sends is
// forwarded but into the adapter.
TEST(KillSwitch, ForwardsNothingButIntoTheAdapter) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the firewall needs root (runs in a private network namespace)";
  std::string failure = withNetwork([](TunDevice& tun) -> std::string {
    const std::string guest = "orvguest" + std::to_string(::getpid());
    std::string out = sh("ip netns add " + guest + " && ip link add g0 type veth peer name g1 netns " + guest +
                         " && ip addr add 10.99.0.1/24 dev g0 && ip link set g0 up && ip -n " + guest +
                         " link set g1 up && ip -n " + guest + " addr add 10.99.0.2/24 dev g1 && ip -n " + guest +
                         " route add default via 10.99.0.1 && sysctl -qw net.ipv4.ip_forward=1 && echo ok");
    struct Gone {
      std::string name;
      ~Gone() { sh("ip netns del " + name); }
    } gone{guest};
    if (out != "ok\n") return "guest setup: " + out;
    Observer observer(tun.fd());
    auto fromGuest = [&](const std::string& tag, const std::string& to) {
      sh("ip netns exec " + guest + " python3 -c \"import socket\n"
         "socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'" + tag + "', ('" + to + "', 9))\"");
    };
    // Without the kill switch the guest reaches the local network.
    fromGuest("before", "198.51.100.2");
    if (auto seen = observer.collect({"v0 before"}); seen != std::set<std::string>{"v0 before"}) {
      return "the guest's traffic is not forwarded at all: " + listSeen(seen);
    }
    auto ks = KillSwitch::Install("orvtest0");
    if (!ks) return "install: " + ks.error().message();
    fromGuest("forwarded", "198.51.100.2");
    fromGuest("into-adapter", "203.0.113.9");
    std::set<std::string> expected = {"tun into-adapter"};
    if (auto seen = observer.collect(expected); seen != expected) return "while installed saw: " + listSeen(seen);
    return "";
  });
  EXPECT_EQ(failure, "");
}

// A tunnel replaced by another: the first one's block gives way to the
// second one's without a moment between them, and removing the first one
// afterwards leaves the second in place.
TEST(KillSwitch, AnEarlierBlockGivesWayToALaterOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the firewall needs root (runs in a private network namespace)";
  std::string failure = withNetwork([](TunDevice& tun) -> std::string {
    Observer observer(tun.fd());
    auto first = KillSwitch::Install("orvtest0");
    if (!first) return "install: " + first.error().message();
    HoldKillSwitch(std::move(*first));
    auto second = KillSwitch::Install("orvtest0");
    if (!second) return "second install: " + second.error().message();
    if (Error e = ReleaseKillSwitch()) return "release: " + e.message();
    send({"plain", "198.51.100.2", 9, 0, false});
    send({"marked", "198.51.100.2", 53, 0, true});
    if (auto seen = observer.collect({"v0 marked"}); seen != std::set<std::string>{"v0 marked"}) {
      return "after the first went: " + listSeen(seen);
    }
    if (Error e = (*second)->Remove()) return "remove: " + e.message();
    if (sh("nft list tables").find("orvanta") != std::string::npos) return "table still there";
    return "";
  });
  EXPECT_EQ(failure, "");
}

// Kill switch off: DNS of local processes to any resolver goes into the
// adapter (to its server of the family) or, for a family the adapter has no
// server of, nowhere; the engine's marked sockets and other ports keep their
// way. Removal gives the host's DNS back.
TEST(DnsGuard, SendsDnsOutsideTheAdapterIntoItUntilRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the firewall needs root (runs in a private network namespace)";
  std::string failure = withNetwork([](TunDevice& tun) -> std::string {
    Observer observer(tun.fd());
    struct Setup {
      const char* what;
      std::vector<IpAddress> dns;
      std::set<std::string> expected;
    };
    const Datagram sent[] = {
        {"dns", "198.51.100.2", 53, 0, false},       {"dns6", "2001:db8:1::2", 53, 0, false},
        {"dns-afar", "192.0.2.53", 53, 0, false},    {"plain", "198.51.100.2", 9, 0, false},
        {"to-adapter", "203.0.113.2", 53, 0, false}, {"marked", "198.51.100.2", 53, 0, true},
    };
    for (const Setup& setup : {
             Setup{"IPv4 server only", {*IpAddress::Parse("203.0.113.2")},
                   {"tun dns", "tun dns-afar", "v0 plain", "tun to-adapter", "v0 marked"}},
             Setup{"both families",
                   {*IpAddress::Parse("203.0.113.2"), *IpAddress::Parse("2001:db8:ff::2")},
                   {"tun dns", "tun dns6", "tun dns-afar", "v0 plain", "tun to-adapter", "v0 marked"}},
         }) {
      auto guard = DnsGuard::Install("orvtest0", setup.dns);
      if (!guard) return std::string(setup.what) + ": install: " + guard.error().message();
      if (markGiven() != static_cast<int>(kBypassMark)) return std::string(setup.what) + ": engine sockets unmarked";
      for (const auto& d : sent) send(d);
      if (auto seen = observer.collect(setup.expected); seen != setup.expected) {
        return std::string(setup.what) + " saw: " + listSeen(seen);
      }
      if (Error e = (*guard)->Remove()) return "remove: " + e.message();
      if (sh("nft list tables").find("orvanta_dns") != std::string::npos) return "table still there";
      send({"after", "198.51.100.2", 53, 0, false});
      if (auto seen = observer.collect({"v0 after"}); seen != std::set<std::string>{"v0 after"}) {
        return std::string(setup.what) + ": after removal saw: " + listSeen(seen);
      }
    }
    // A replacing tunnel's guard takes over in one step; the earlier one's
    // removal then leaves it in place.
    auto first = DnsGuard::Install("orvtest0", {*IpAddress::Parse("203.0.113.2")});
    if (!first) return "first install: " + first.error().message();
    auto second = DnsGuard::Install("orvtest0", {*IpAddress::Parse("203.0.113.2")});
    if (!second) return "replacing install: " + second.error().message();
    if (Error e = (*first)->Remove()) return "remove the first: " + e.message();
    send({"replaced", "198.51.100.2", 53, 0, false});
    if (auto seen = observer.collect({"tun replaced"}); seen != std::set<std::string>{"tun replaced"}) {
      return "after the first guard went saw: " + listSeen(seen);
    }
    if (Error e = (*second)->Remove()) return "remove the second: " + e.message();
    if (sh("nft list tables").find("orvanta_dns") != std::string::npos) return "table still there";
    if (auto bad = DnsGuard::Install("a\"b", {}); bad || bad.error().message().find("adapter name") == std::string::npos) {
      return "a name carrying nft syntax was not refused";
    }
    return "";
  });
  EXPECT_EQ(failure, "");
}

TEST(KillSwitch, AdapterNamesThatCouldCarryNftSyntaxAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a network namespace";
  std::string failure = orv::testing::RunInNewNetns([]() -> std::string {
    std::string before = snapshot();
    for (const char* name : {"", "tun 0", "a\"b", "x\";flush ruleset;\"", "a{b}", "orvanta-adapter0"}) {
      auto ks = KillSwitch::Install(name);
      if (ks) return std::string("accepted: ") + name;
      if (ks.error().message().find("adapter name") == std::string::npos) {
        return std::string(name) + ": " + ks.error().message();
      }
    }
    if (snapshot() != before) return "the firewall changed";
    return "";
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace orv::engine
