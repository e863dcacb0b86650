// The host's default routes and their notices over rtnetlink. Linux only.
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <thread>

#include "engine/host/host_network.h"
#include "engine/host/host_path.h"
#include "engine/host/rtnetlink.h"
#include "engine/netstack/netaddr.h"

namespace orv::engine {

namespace {

// Formats the raw bytes of a netlink attribute. The copy is bounded by both sizes, so a short IPv4
// payload fills the first 4 bytes and an overlong one cannot run past the array.
std::string addressText(const std::vector<std::uint8_t>& bytes, bool v6) {
  IpAddress a;
  a.v6 = v6;
  std::copy_n(bytes.begin(), std::min(bytes.size(), a.bytes.size()), a.bytes.begin());
  return a.ToString();
}

// The cheapest default route of `family` in main that leaves by an
// interface other than the adapter and whose link is up.
Error readDefaultRoute(rtnl::Socket& sock, int family, unsigned adapterIndex, FamilyPath& out) {
  rtmsg req{};
  req.rtm_family = static_cast<unsigned char>(family);
  rtnl::Message dump(RTM_GETROUTE, 0, req);
  // Empty until a route qualifies. If none does, `out` is left untouched, and its interfaceIndex
  // of 0 tells the caller that the family has no default route.
  std::optional<std::uint32_t> best;
  return sock.Dump(dump, "list routes", [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWROUTE) return;
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&h));
    // Prefix length 0 is what makes a route a default one. Requiring unicast drops blackhole and
    // unreachable entries, and cloned entries are cached copies rather than configured routes.
    if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST || (rt->rtm_flags & (RTM_F_CLONED | RTNH_F_LINKDOWN))) {
      return;
    }
    // rtm_table has only 8 bits, so the attribute, which holds the full table number, goes first
    // and the header field is the fallback.
    if (rtnl::U32Attribute(h, sizeof *rt, RTA_TABLE).value_or(rt->rtm_table) != RT_TABLE_MAIN) return;
    std::uint32_t oif = rtnl::U32Attribute(h, sizeof *rt, RTA_OIF).value_or(0);
    if (oif == 0 || oif == adapterIndex) return;
    // A route without a priority attribute counts as 0, the cheapest. On a tie the first one
    // listed stays: of 600, 100 and 100, the second is kept.
    std::uint32_t priority = rtnl::U32Attribute(h, sizeof *rt, RTA_PRIORITY).value_or(0);
    if (best && priority >= *best) return;
    best = priority;
    out.interfaceIndex = oif;
    auto gw = rtnl::Attribute(h, sizeof *rt, RTA_GATEWAY);
    // Assigned in both cases, so a cheaper on-link route doesn't keep the gateway of the route it
    // replaces.
    out.gateway = gw ? addressText(*gw, family == AF_INET6) : "";
  });
}

// The addresses of the path's interface, link-local and tentative ones left
// out (they come and go without the path changing).
Error readAddresses(rtnl::Socket& sock, int family, FamilyPath& out) {
  ifaddrmsg req{};
  req.ifa_family = static_cast<unsigned char>(family);
  rtnl::Message dump(RTM_GETADDR, 0, req);
  Error e = sock.Dump(dump, "list addresses", [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWADDR) return;
    const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(&h));
    if (ifa->ifa_index != out.interfaceIndex || ifa->ifa_scope == RT_SCOPE_LINK) return;
    if (ifa->ifa_flags & IFA_F_TENTATIVE) return;
    // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL the host's own, so
    // the local one is tried first. IPv6 addresses usually carry just IFA_ADDRESS.
    auto a = rtnl::Attribute(h, sizeof *ifa, IFA_LOCAL);
    if (!a) a = rtnl::Attribute(h, sizeof *ifa, IFA_ADDRESS);
    if (a) out.addresses.push_back(addressText(*a, family == AF_INET6) + "/" + std::to_string(ifa->ifa_prefixlen));
  });
  // Paths are compared member by member, so without sorting a different dump order would look like
  // a changed path.
  std::sort(out.addresses.begin(), out.addresses.end());
  return e;
}

}  // namespace

Result<HostPath> ReadHostPath(const std::string& adapter) {
  // An empty name or an adapter that doesn't exist gives 0. No interface has that index, so no
  // route is then excluded on the adapter's account.
  unsigned adapterIndex = adapter.empty() ? 0 : if_nametoindex(adapter.c_str());
  auto sock = rtnl::Socket::Open();
  if (!sock) return sock.error();
  HostPath path;
  for (int family : {AF_INET, AF_INET6}) {
    FamilyPath& p = family == AF_INET ? path.v4 : path.v6;
    Error e = readDefaultRoute(*sock, family, adapterIndex, p);
    // A kernel without IPv6 has no IPv6 path.
    if (e && family == AF_INET6 && e.code() == EAFNOSUPPORT) continue;
    if (e) return e;
    if (p.interfaceIndex == 0) continue;
    char name[IF_NAMESIZE] = {};
    // The interface can vanish between the dump and this lookup. The name then stays empty and the
    // index alone identifies it.
    if (if_indextoname(p.interfaceIndex, name)) p.interfaceName = name;
    if (Error a = readAddresses(*sock, family, p)) return a;
  }
  return path;
}

namespace {

// Whether a notice may concern the host's path: anything but our own
// table's routes (which our adapter's routes fill and empty).
bool concernsPath(const nlmsghdr& h) {
  switch (h.nlmsg_type) {
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&h));
      return rtnl::U32Attribute(h, sizeof *rt, RTA_TABLE).value_or(rt->rtm_table) != kRouteTable;
    }
    case RTM_NEWLINK:
    case RTM_DELLINK:
    case RTM_NEWADDR:
    case RTM_DELADDR:
      return true;
    default:
      return false;
  }
}

// Owns both descriptors and the thread that reads them. The thread sleeps in poll until either a
// notice arrives on sock_ or the destructor signals wake_.
class NetlinkFeed : public ChangeFeed {
 public:
  NetlinkFeed(int sock, int wake, std::function<void()> changed)
      : sock_(sock), wake_(wake), changed_(std::move(changed)), thread_([this] { run(); }) {}
  ~NetlinkFeed() override {
    // Writing to the eventfd makes it readable, which ends the poll in run(). The join must come
    // before the closes, or the thread could still use a closed descriptor. It also means the feed
    // must not be destroyed from inside its own callback, as a thread cannot join itself.
    std::uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(sock_);
    ::close(wake_);
  }

 private:
  void run() {
    // Aligned because the received bytes are read in place as nlmsghdr structures.
    alignas(nlmsghdr) char buf[65536];
    for (;;) {
      pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the socket, so once a stop is seen, pending notices are dropped and no
      // further callback starts.
      if (fds[1].revents) return;
      bool changed = false;
      for (;;) {
        // Reads without blocking until the socket is empty, so everything queued is folded into
        // one flag: three waiting datagrams lead to one call of changed_, not three.
        ssize_t n = ::recv(sock_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // Notices lost to a full buffer may have been any of them.
        if (n < 0 && errno == ENOBUFS) {
          changed = true;
          continue;
        }
        if (n <= 0) break;
        std::size_t left = static_cast<std::size_t>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
          if (concernsPath(*h)) changed = true;
        }
      }
      if (changed) changed_();
    }
  }

  int sock_;
  int wake_;
  std::function<void()> changed_;
  std::thread thread_;  // last: starts once the rest is set
};

}  // namespace

Result<std::unique_ptr<ChangeFeed>> ChangeFeed::Open(std::function<void()> changed) {
  int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (sock < 0) return ErrnoError(errno, "watch the network: netlink socket");
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Bind joins these multicast groups; a kind of notice without its group here would never reach
  // concernsPath.
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    Error e = ErrnoError(errno, "watch the network: netlink bind");
    ::close(sock);
    return e;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    Error e = ErrnoError(errno, "watch the network: eventfd");
    ::close(sock);
    return e;
  }
  // From here the feed closes both descriptors; the error returns above have to close the socket
  // themselves.
  return std::unique_ptr<ChangeFeed>(new NetlinkFeed(sock, wake, std::move(changed)));
}

std::chrono::nanoseconds SystemSleptTime() {
  timespec boot{}, mono{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  ::clock_gettime(CLOCK_MONOTONIC, &mono);
  // The nanosecond difference may be negative and the sum still holds: boot 100.2 s less mono 90.7
  // s is 10 s minus 500 ms, so 9.5 s.
  return std::chrono::seconds(boot.tv_sec - mono.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec - mono.tv_nsec);
}

}  // namespace orv::engine
