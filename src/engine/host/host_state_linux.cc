/*
 * Builds a plain-text report, appending each section to one string: the adapter through ioctl and
 * getifaddrs, then routes and policy rules through netlink dumps, then the firewall table through
 * nft. Routes and rules share one listing routine, which is given a request builder, an ownership
 * test and a line formatter. Sections don't depend on each other, so one that cannot be read
 * leaves an error text in its place and the report goes on.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "engine/host/host_linux.h"
#include "engine/host/host_network.h"
#include "engine/host/host_state.h"
#include "engine/host/rtnetlink.h"
#include "engine/netstack/netaddr.h"

namespace orv::engine {
namespace {

const char* familyName(int family) { return family == AF_INET6 ? "IPv6" : "IPv4"; }

// Copies at most what the address can hold. An empty vector copies nothing, which routeLine relies
// on for routes without a destination.
IpAddress addressOf(const std::vector<std::uint8_t>& raw, bool v6) {
  IpAddress a;
  a.v6 = v6;
  std::copy_n(raw.begin(), std::min(raw.size(), a.bytes.size()), a.bytes.begin());
  return a;
}

int prefixBits(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const auto* bytes = mask->sa_family == AF_INET6
                          ? reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr)
                          : reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
  int len = mask->sa_family == AF_INET6 ? 16 : 4, bits = 0;
  for (int i = 0; i < len; ++i) bits += __builtin_popcount(bytes[i]);
  return bits;
}

void describeAdapter(const std::string& adapter, std::string& out) {
  out += "网卡 " + adapter + "：";
  // Checked first, so that a missing adapter is reported as such instead of as a series of failed
  // queries.
  if (if_nametoindex(adapter.c_str()) == 0) {
    out += "不存在\n";
    return;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  // req is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name always ends in a null
  // byte.
  std::strncpy(req.ifr_name, adapter.c_str(), IFNAMSIZ - 1);
  if (fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &req) == 0) {
    out += (req.ifr_flags & IFF_UP) ? "已启用" : "未启用";
    out += (req.ifr_flags & IFF_RUNNING) ? "，运行中" : "，未运行";
  }
  // The flags query wrote to another part of req, so the interface name is still in place for this
  // one. Each query that fails just leaves its words out of the line.
  if (fd >= 0 && ::ioctl(fd, SIOCGIFMTU, &req) == 0) out += "，MTU " + std::to_string(req.ifr_mtu);
  if (fd >= 0) ::close(fd);
  out += "\n";
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    out += "  地址：无法读取（" + ErrnoError(errno, "getifaddrs").message() + "）\n";
    return;
  }
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs lists the entries of all interfaces, and ifa_addr may be null for one without an
    // address, so that is tested before the family is read.
    if (i->ifa_addr == nullptr || adapter != i->ifa_name) continue;
    int f = i->ifa_addr->sa_family;
    if (f != AF_INET && f != AF_INET6) continue;
    const void* raw = f == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr)
                                    : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
    std::vector<std::uint8_t> bytes(static_cast<const std::uint8_t*>(raw),
                                    static_cast<const std::uint8_t*>(raw) + (f == AF_INET6 ? 16 : 4));
    IpPrefix p{addressOf(bytes, f == AF_INET6), prefixBits(i->ifa_netmask)};
    out += "  地址 " + p.ToString() + "\n";
  }
  ::freeifaddrs(list);
}

std::string routeLine(const nlmsghdr& h) {
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&h));
  // The kernel sends no RTA_DST for a default route; the empty fallback together with a prefix
  // length of 0 stands for it.
  IpPrefix p{addressOf(rtnl::Attribute(h, sizeof *rt, RTA_DST).value_or(std::vector<std::uint8_t>{}),
                       rt->rtm_family == AF_INET6),
             rt->rtm_dst_len};
  std::string line = "  " + p.ToString();
  if (auto oif = rtnl::U32Attribute(h, sizeof *rt, RTA_OIF)) {
    char name[IF_NAMESIZE] = {};
    // Falls back to the number if the interface disappeared after the dump.
    line += " dev " + std::string(if_indextoname(*oif, name) ? name : std::to_string(*oif));
  }
  return line + "\n";
}

// Writes a rule in a form close to that of `ip rule`. Priority 100, an inverted mark of 0x1 and
// table 500 give "100 IPv4: not fwmark 0x1 lookup 500".
std::string ruleLine(const nlmsghdr& h) {
  const auto* frh = static_cast<const fib_rule_hdr*>(NLMSG_DATA(&h));
  // The header's table field has 8 bits, so a larger table number is found only in the attribute.
  std::uint32_t table = rtnl::U32Attribute(h, sizeof *frh, FRA_TABLE).value_or(frh->table);
  std::string line = "  " + std::to_string(rtnl::U32Attribute(h, sizeof *frh, FRA_PRIORITY).value_or(0)) + " " +
                     familyName(frh->family) + ":";
  if (auto mark = rtnl::U32Attribute(h, sizeof *frh, FRA_FWMARK)) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", *mark);
    line += std::string((frh->flags & FIB_RULE_INVERT) ? " not" : "") + " fwmark " + hex;
  }
  line += " lookup " + (table == RT_TABLE_MAIN ? std::string("main") : std::to_string(table));
  // 0xffffffff is -1 as unsigned, the kernel's value for no suppression. A real 0 is printed,
  // since it means that default routes found by the lookup are ignored.
  if (auto s = rtnl::U32Attribute(h, sizeof *frh, FRA_SUPPRESS_PREFIXLEN); s && *s != 0xffffffffu) {
    line += " suppress_prefixlength " + std::to_string(*s);
  }
  return line + "\n";
}

// Every entry of a dump that is ours, one line each.
void describeListed(rtnl::Socket& sock, const std::string& title, std::uint16_t answer,
                    rtnl::Message (*dump)(int family), bool (*ours)(const nlmsghdr&),
                    std::string (*line)(const nlmsghdr&), std::string& out) {
  out += title + "：\n";
  // Counts over both families, so the "none" line appears once, and only if neither had an entry
  // of ours.
  std::size_t found = 0;
  for (int f : {AF_INET, AF_INET6}) {
    rtnl::Message m = dump(f);
    Error e = sock.Dump(m, title, [&](const nlmsghdr& h) {
      // The type is tested first because `ours` and `line` read the message body as the structure
      // belonging to that type.
      if (h.nlmsg_type == answer && ours(h)) {
        out += line(h);
        ++found;
      }
    });
    // A kernel without IPv6 is not a read failure, so that one error is passed over for that
    // family.
    if (e && !(f == AF_INET6 && e.code() == EAFNOSUPPORT)) out += "  无法读取（" + e.message() + "）\n";
  }
  if (found == 0) out += "  （无）\n";
}

}  // namespace

std::string DescribeHostState(const std::string& adapter) {
  std::string out;
  describeAdapter(adapter, out);
  auto sock = rtnl::Socket::Open();
  if (!sock) {
    out += "路由与策略规则：无法读取（" + sock.error().message() + "）\n";
  } else {
    // The lambdas capture nothing, which is what lets them convert to the plain function pointers
    // describeListed takes.
    describeListed(
        *sock, "路由表 " + std::to_string(kRouteTable), RTM_NEWROUTE,
        [](int family) {
          rtmsg rt{};
          rt.rtm_family = static_cast<unsigned char>(family);
          return rtnl::Message(RTM_GETROUTE, NLM_F_DUMP, rt);
        },
        ourRoute, routeLine, out);
    describeListed(
        *sock, "策略规则", RTM_NEWRULE,
        [](int family) {
          fib_rule_hdr frh{};
          frh.family = static_cast<std::uint8_t>(family);
          return rtnl::Message(RTM_GETRULE, NLM_F_DUMP, frh);
        },
        ourRule, ruleLine, out);
  }
  out += "防火墙（" + firewallTable + "）：\n";
  // The tables are listed first so that an absent table reads as "none" and not as an error from
  // nft.
  auto tables = runNft("list tables inet\n");
  if (!tables) {
    out += "  无法读取（" + tables.error().message() + "）\n";
  } else if (("\n" + *tables).find("\ntable " + firewallTable + "\n") == std::string::npos) {
    out += "  （无）\n";
  } else {
    auto listed = runNft("list table " + firewallTable + "\n");
    out += listed ? *listed : "  无法读取（" + listed.error().message() + "）\n";
  }
  return out;
}

}  // namespace orv::engine
