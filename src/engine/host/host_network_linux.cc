#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "engine/host/host_network.h"
#include "engine/host/host_linux.h"
#include "engine/host/rtnetlink.h"

namespace orv::engine {

struct KillSwitch::State {
  std::uint64_t table = 0;  // which Install's table this is; 0 once removed
};

struct HostRoutes::State {
  // What undoes each thing Install added, in the order added.
  struct Undo {
    rtnl::Message request;
    std::string what;
  };
  std::vector<Undo> added;
  bool counted = false;  // holds one count of routesInstalled
};

namespace {

std::atomic<int> routesInstalled{0};
std::atomic<int> blocksInstalled{0};  // kill switches whose table may be in place
std::atomic<int> guardsInstalled{0};  // DNS guards in place

const char* familyName(int family) { return family == AF_INET6 ? "IPv6" : "IPv4"; }

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// "lookup main suppress_prefixlength 0" or "not fwmark kBypassMark lookup
// kRouteTable", each at its own priority.
rtnl::Message ruleMessage(std::uint16_t type, std::uint16_t flags, int family, bool suppress) {
  fib_rule_hdr frh{};
  frh.family = static_cast<std::uint8_t>(family);
  frh.action = FR_ACT_TO_TBL;
  frh.table = suppress ? RT_TABLE_MAIN : RT_TABLE_UNSPEC;
  if (!suppress) frh.flags = FIB_RULE_INVERT;
  rtnl::Message m(type, flags, frh);
  m.AddU32(FRA_PRIORITY, suppress ? kSuppressRulePriority : kTableRulePriority);
  if (suppress) {
    m.AddU32(FRA_TABLE, RT_TABLE_MAIN);
    m.AddU32(FRA_SUPPRESS_PREFIXLEN, 0);
  } else {
    m.AddU32(FRA_TABLE, kRouteTable);
    m.AddU32(FRA_FWMARK, kBypassMark);
    m.AddU32(FRA_FWMASK, 0xffffffff);
  }
  return m;
}

// `p` in kRouteTable straight through the adapter.
rtnl::Message routeMessage(std::uint16_t type, std::uint16_t flags, const IpPrefix& p, unsigned ifindex) {
  rtmsg rt{};
  rt.rtm_family = p.address.v6 ? AF_INET6 : AF_INET;
  rt.rtm_dst_len = static_cast<unsigned char>(p.bits);
  rt.rtm_table = RT_TABLE_UNSPEC;
  rt.rtm_protocol = RTPROT_STATIC;
  rt.rtm_scope = RT_SCOPE_LINK;
  rt.rtm_type = RTN_UNICAST;
  rtnl::Message m(type, flags, rt);
  // The kernel refuses an IPv4 prefix with host bits set.
  auto dst = p.address.bytes;
  int len = p.address.v6 ? 16 : 4;
  for (int i = 0; i < len; ++i) {
    int keep = std::clamp(p.bits - i * 8, 0, 8);
    dst[static_cast<std::size_t>(i)] &= static_cast<std::uint8_t>(0xff00 >> keep);
  }
  m.Add(RTA_DST, dst.data(), static_cast<std::size_t>(len));
  m.AddU32(RTA_OIF, ifindex);
  m.AddU32(RTA_TABLE, kRouteTable);
  return m;
}

std::string routeText(const IpPrefix& p, const std::string& adapter) {
  return "route " + p.ToString() + " via " + adapter + " in table " + std::to_string(kRouteTable);
}

std::string ruleText(int family, bool suppress) {
  return "rule " + std::to_string(suppress ? kSuppressRulePriority : kTableRulePriority) + " of " +
         familyName(family);
}

// Deletion of something already gone (a route goes with its adapter) counts
// as done.
bool gone(const Error& e) { return e.code() == ESRCH || e.code() == ENOENT; }

}  // namespace

Error BypassAdapter(int fd) {
  // The guard too: the engine's own queries redirected into the adapter
  // would come back to it.
  if (routesInstalled.load() == 0 && blocksInstalled.load() == 0 && guardsInstalled.load() == 0) return {};
  std::uint32_t mark = kBypassMark;
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return ErrnoError(errno, "mark socket to bypass the adapter");
  }
  return {};
}

Error RebindBypass() { return {}; }

HostRoutes::HostRoutes(std::unique_ptr<State> state) : state_(std::move(state)) {}

HostRoutes::~HostRoutes() { Remove(); }

Result<std::unique_ptr<HostRoutes>> HostRoutes::Install(const std::string& adapter,
                                                        const std::vector<IpPrefix>& prefixes) {
  unsigned index = if_nametoindex(adapter.c_str());
  if (index == 0) return ErrnoError(errno, "host routes: find adapter " + adapter);
  auto sock = rtnl::Socket::Open();
  if (!sock) return Error::Wrap("host routes: " + sock.error().message(), sock.error());
  std::unique_ptr<HostRoutes> routes(new HostRoutes(std::make_unique<State>()));
  // Marked before the first rule exists, so no socket opened meanwhile is
  // taken into the adapter.
  ++routesInstalled;
  routes->state_->counted = true;
  auto add = [&](rtnl::Message request, rtnl::Message undo, const std::string& what) -> Error {
    if (Error e = sock->Request(request, "add " + what)) {
      routes->Remove();
      return Error::Wrap("host routes: " + e.message(), e);
    }
    routes->state_->added.push_back({std::move(undo), "delete " + what});
    return {};
  };
  bool family[2] = {false, false};
  for (const auto& p : prefixes) {
    family[p.address.v6] = true;
    if (Error e = add(routeMessage(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, p, index),
                      routeMessage(RTM_DELROUTE, 0, p, index), routeText(p, adapter))) {
      return e;
    }
  }
  for (int f : {AF_INET, AF_INET6}) {
    if (!family[f == AF_INET6]) continue;
    for (bool suppress : {true, false}) {
      if (Error e = add(ruleMessage(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, f, suppress),
                        ruleMessage(RTM_DELRULE, 0, f, suppress), ruleText(f, suppress))) {
        return e;
      }
    }
  }
  return routes;
}

Error HostRoutes::Remove() {
  Error first;
  auto& added = state_->added;
  if (!added.empty()) {
    auto sock = rtnl::Socket::Open();
    if (!sock) first = sock.error();
    // Rules first, so nothing is looked up in a table being emptied.
    for (auto it = added.rbegin(); sock && it != added.rend(); ++it) {
      Error e = sock->Request(it->request, it->what);
      if (e && !gone(e) && !first) first = e;
    }
    added.clear();
  }
  if (state_->counted) {
    --routesInstalled;
    state_->counted = false;
  }
  if (first) return Error::Wrap("host routes: " + first.message(), first);
  return {};
}

namespace {
std::mutex nftMutex;  // libnftables keeps process-wide state of its own
}  // namespace

Result<std::string> runNft(const std::string& script) {
  std::lock_guard lock(nftMutex);
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) return Error::New("firewall: libnftables did not start");
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  int rc = nft_run_cmd_from_buffer(ctx, script.c_str());
  const char* out = nft_ctx_get_output_buffer(ctx);
  const char* err = nft_ctx_get_error_buffer(ctx);
  std::string output = out ? out : "";
  std::string complaint = err ? err : "";
  nft_ctx_free(ctx);
  if (rc == 0) return output;
  complaint = complaint.substr(0, complaint.find('\n'));
  return Error::New("firewall: " + (complaint.empty() ? "nftables refused the change" : complaint));
}

const std::string firewallTable = std::string("inet ") + kFirewallTable;

namespace {

// Goes into the nft script between quotes, so it may hold nothing nft reads
// as syntax.
Error checkAdapterName(const std::string& name, const char* what = "kill switch") {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return Error::New(std::string(what) + ": adapter name \"" + name + "\" is empty or too long");
  }
  for (char c : name) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                 c == '.' || c == '-';
    if (!plain) {
      return Error::New(std::string(what) + ": adapter name \"" + name +
                        "\" has a character other than letters, digits, '_', '.' and '-'");
    }
  }
  return {};
}

}  // namespace

namespace {

// Which Install's table is in place (0: none of this process's). Removal
// deletes the table only while it is still its own, so a tunnel's block can
// give way to the next one's without a moment between them.
std::mutex tableMu;  // held across each change of the table
std::uint64_t tableInPlace = 0;  // guarded by tableMu
std::uint64_t lastTable = 0;     // guarded by tableMu

// The whole table, `adapter` empty for a block with no adapter to let
// through. Adding and deleting first replaces a table left by an earlier run
// or install in the same transaction, so there is no moment without one.
// DHCP goes only from the client's port to the servers' well-known
// addresses, or to a server that has answered on this host (learned by the
// input chain); neighbour discovery only with the hop limit that keeps it on
// the link, to link-local and link-scope multicast addresses. Forwarded
// traffic may only enter the adapter.
std::string tableScript(const std::string& adapter) {
  std::string toAdapter = adapter.empty() ? "" : "    oifname \"" + adapter + "\" accept\n";
  std::string forward = adapter.empty() ? ""
                                        : "    oifname \"" + adapter + "\" accept\n"
                                          "    iifname \"" + adapter + "\" ct state established,related accept\n";
  return "add table " + firewallTable + "\ndelete table " + firewallTable + "\n" +
         "table " + firewallTable + " {\n"
         "  set dhcp4_servers { type ipv4_addr; flags dynamic, timeout; timeout 1d; }\n"
         "  set dhcp6_servers { type ipv6_addr; flags dynamic, timeout; timeout 1d; }\n"
         "  chain input {\n"
         "    type filter hook input priority 0; policy accept;\n"
         "    iif != lo udp sport 67 udp dport 68 update @dhcp4_servers { ip saddr }\n"
         "    ip6 saddr fe80::/10 udp sport 547 udp dport 546 update @dhcp6_servers { ip6 saddr }\n"
         "  }\n"
         "  chain output {\n"
         "    type filter hook output priority 0; policy drop;\n"
         "    oif lo accept\n"
         "    meta mark " + hex(kBypassMark) + " accept\n" + toAdapter +
         "    udp sport 68 udp dport 67 ip daddr 255.255.255.255 accept\n"
         "    udp sport 68 udp dport 67 ip daddr @dhcp4_servers accept\n"
         "    udp sport 546 udp dport 547 ip6 daddr ff02::1:2 accept\n"
         "    udp sport 546 udp dport 547 ip6 daddr @dhcp6_servers accept\n"
         "    ip6 hoplimit 255 ip6 daddr { fe80::/10, ff02::/16 } "
         "icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n"
         "  }\n"
         "  chain forward {\n"
         "    type filter hook forward priority 0; policy drop;\n" + forward +
         "  }\n"
         "}\n";
}

// Puts the table in place; its number for State::table.
Result<std::uint64_t> installTable(const std::string& adapter) {
  std::lock_guard lock(tableMu);
  // Counted before the table exists, so no engine socket opened meanwhile
  // meets it unmarked.
  ++blocksInstalled;
  auto done = runNft(tableScript(adapter));
  if (!done) {
    --blocksInstalled;
    return done.error();
  }
  tableInPlace = ++lastTable;
  return tableInPlace;
}

}  // namespace

Result<std::unique_ptr<KillSwitch>> KillSwitch::Install(const std::string& adapter) {
  if (Error e = checkAdapterName(adapter)) return e;
  auto table = installTable(adapter);
  if (!table) return table.error();
  return std::unique_ptr<KillSwitch>(new KillSwitch(std::make_unique<State>(State{*table})));
}

KillSwitch::KillSwitch(std::unique_ptr<State> state) : state_(std::move(state)) {}

KillSwitch::~KillSwitch() { Remove(); }

Error KillSwitch::Remove() {
  if (state_->table == 0) return {};
  std::lock_guard lock(tableMu);
  bool ours = tableInPlace == state_->table;
  state_->table = 0;
  --blocksInstalled;
  if (!ours) return {};  // a later Install's table replaced it
  tableInPlace = 0;
  auto done = runNft("delete table " + firewallTable + "\n");
  return done ? Error() : done.error();
}

const std::string dnsTable = std::string("inet ") + kDnsTable;

namespace {
std::mutex dnsMu;  // held across each change of the DNS table
std::uint64_t dnsInPlace = 0;  // which Install's table is in place; guarded by dnsMu
std::uint64_t lastDns = 0;     // guarded by dnsMu

// Port 53 of local processes leaving by another interface than loopback and
// the adapter, and not from the engine's marked sockets: redirected to the
// adapter's server of its family (NAT in the output hook, so the kernel
// routes it again, into the adapter), or refused where the family has none.
// Replacing a table of an earlier run or install in one transaction.
std::string dnsScript(const std::string& adapter, const std::vector<IpAddress>& dns) {
  const IpAddress* server[2] = {nullptr, nullptr};
  for (const auto& d : dns) {
    if (!server[d.v6]) server[d.v6] = &d;
  }
  const std::string outside = "    oif lo return\n    meta mark " + hex(kBypassMark) + " return\n    oifname \"" +
                              adapter + "\" return\n";
  std::string redirect, refuse;
  for (bool v6 : {false, true}) {
    const char* family = v6 ? "ip6" : "ip";
    std::string match = std::string("    meta nfproto ") + (v6 ? "ipv6" : "ipv4");
    if (server[v6]) {
      std::string to = v6 ? "[" + server[v6]->ToString() + "]" : server[v6]->ToString();
      redirect += match + " meta l4proto { tcp, udp } th dport 53 dnat " + family + " to " + to + "\n";
    } else {
      refuse += match + " udp dport 53 reject\n" + match + " tcp dport 53 reject with tcp reset\n";
    }
  }
  std::string script = "add table " + dnsTable + "\ndelete table " + dnsTable + "\ntable " + dnsTable + " {\n";
  if (!redirect.empty()) {
    script += "  chain to_adapter {\n    type nat hook output priority -100; policy accept;\n" + outside + redirect +
              "  }\n";
  }
  if (!refuse.empty()) {
    script += "  chain refused {\n    type filter hook output priority 0; policy accept;\n" + outside + refuse +
              "  }\n";
  }
  return script + "}\n";
}

}  // namespace

struct DnsGuard::State {
  std::uint64_t table = 0;  // which Install's table this is; 0 once removed
};

DnsGuard::DnsGuard(std::unique_ptr<State> state) : state_(std::move(state)) {}

DnsGuard::~DnsGuard() { Remove(); }

Result<std::unique_ptr<DnsGuard>> DnsGuard::Install(const std::string& adapter, const std::vector<IpAddress>& dns) {
  if (Error e = checkAdapterName(adapter, "DNS guard")) return e;
  std::lock_guard lock(dnsMu);
  ++guardsInstalled;  // before the table, so no engine socket meets it unmarked
  auto done = runNft(dnsScript(adapter, dns));
  if (!done) {
    --guardsInstalled;
    return Error::Wrap("DNS guard: " + done.error().message(), done.error());
  }
  dnsInPlace = ++lastDns;
  return std::unique_ptr<DnsGuard>(new DnsGuard(std::make_unique<State>(State{dnsInPlace})));
}

Error DnsGuard::Remove() {
  if (state_->table == 0) return {};
  std::lock_guard lock(dnsMu);
  bool ours = dnsInPlace == state_->table;
  state_->table = 0;
  --guardsInstalled;
  if (!ours) return {};  // a later Install's table replaced it
  dnsInPlace = 0;
  auto done = runNft("delete table " + dnsTable + "\n");
  return done ? Error() : Error::Wrap("DNS guard: " + done.error().message(), done.error());
}

bool ourRule(const nlmsghdr& h) {
  const auto* frh = static_cast<const fib_rule_hdr*>(NLMSG_DATA(&h));
  std::uint32_t table = rtnl::U32Attribute(h, sizeof *frh, FRA_TABLE).value_or(frh->table);
  std::uint32_t priority = rtnl::U32Attribute(h, sizeof *frh, FRA_PRIORITY).value_or(0);
  if (table == kRouteTable) return true;
  if (priority == kSuppressRulePriority) {
    return table == RT_TABLE_MAIN && rtnl::U32Attribute(h, sizeof *frh, FRA_SUPPRESS_PREFIXLEN) == 0u;
  }
  return priority == kTableRulePriority && rtnl::U32Attribute(h, sizeof *frh, FRA_FWMARK) == kBypassMark;
}

namespace {

std::string ruleLine(const nlmsghdr& h) {
  const auto* frh = static_cast<const fib_rule_hdr*>(NLMSG_DATA(&h));
  return "rule " + std::to_string(rtnl::U32Attribute(h, sizeof *frh, FRA_PRIORITY).value_or(0)) + " of " +
         familyName(frh->family);
}

}  // namespace

bool ourRoute(const nlmsghdr& h) {
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&h));
  if (rt->rtm_flags & RTM_F_CLONED) return false;
  return rtnl::U32Attribute(h, sizeof *rt, RTA_TABLE).value_or(rt->rtm_table) == kRouteTable;
}

namespace {

std::string routeLine(const nlmsghdr& h) {
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&h));
  IpPrefix p;
  p.address.v6 = rt->rtm_family == AF_INET6;
  p.bits = rt->rtm_dst_len;
  if (auto dst = rtnl::Attribute(h, sizeof *rt, RTA_DST)) {
    std::copy_n(dst->begin(), std::min(dst->size(), p.address.bytes.size()), p.address.bytes.begin());
  }
  return "route " + p.ToString() + " of table " + std::to_string(kRouteTable);
}

// A kind of entry a dump lists: which of them are ours, how to delete one,
// and how to name it.
struct Listing {
  const char* name;
  std::uint16_t answer;
  std::uint16_t del;
  rtnl::Message (*dump)(int family);
  bool (*ours)(const nlmsghdr&);
  std::string (*line)(const nlmsghdr&);
};

const Listing kRules{"rules", RTM_NEWRULE, RTM_DELRULE,
                     [](int family) {
                       fib_rule_hdr frh{};
                       frh.family = static_cast<std::uint8_t>(family);
                       return rtnl::Message(RTM_GETRULE, 0, frh);
                     },
                     ourRule, ruleLine};
const Listing kRoutes{"routes", RTM_NEWROUTE, RTM_DELROUTE,
                      [](int family) {
                        rtmsg rt{};
                        rt.rtm_family = static_cast<unsigned char>(family);
                        return rtnl::Message(RTM_GETROUTE, 0, rt);
                      },
                      ourRoute, routeLine};

// Deletes every entry of `family` that the dump lists and `kind` calls ours;
// one line each.
Error removeListed(rtnl::Socket& sock, const Listing& kind, int family, std::vector<std::string>& lines) {
  rtnl::Message dump = kind.dump(family);
  std::vector<std::pair<rtnl::Message, std::string>> found;
  Error e = sock.Dump(dump, std::string("list ") + kind.name + " of " + familyName(family), [&](const nlmsghdr& h) {
    if (h.nlmsg_type == kind.answer && kind.ours(h)) {
      found.emplace_back(rtnl::Message::Resend(h, kind.del, 0), kind.line(h));
    }
  });
  // A kernel without IPv6 has nothing of it to remove.
  if (e && family == AF_INET6 && e.code() == EAFNOSUPPORT) return {};
  if (e) return e;
  Error first;
  for (auto& [request, text] : found) {
    Error d = sock.Request(request, "remove " + text);
    if (!d) lines.push_back("removed " + text);
    else if (!gone(d) && !first) first = d;
  }
  return first;
}

}  // namespace

Result<std::vector<std::string>> RemoveHostLeftovers() {
  std::vector<std::string> lines;
  Error first;
  auto note = [&](Error e) {
    if (e && !first) first = e;
  };
  // The firewall table first: the routes it guarded go next. It gives way
  // to a block of our own, not to an open host.
  auto tables = runNft("list tables inet\n");
  auto listed = [&](const std::string& table) {
    return tables && ("\n" + *tables).find("\ntable " + table + "\n") != std::string::npos;
  };
  // The DNS guard's table points at an adapter that went with that run.
  if (listed(dnsTable)) {
    std::lock_guard lock(dnsMu);
    auto done = runNft("delete table " + dnsTable + "\n");
    if (done) lines.push_back(std::string("removed firewall table ") + kDnsTable);
    else note(done.error());
  }
  if (!tables) {
    note(tables.error());
  } else if (listed(firewallTable)) {
    auto table = installTable("");
    if (table) {
      HoldKillSwitch(std::unique_ptr<KillSwitch>(new KillSwitch(std::make_unique<KillSwitch::State>(KillSwitch::State{*table}))));
      lines.push_back(std::string("replaced firewall table ") + kFirewallTable +
                      " by a block held until the tunnel starts again or is stopped");
    }
    note(table.error());
  }
  auto sock = rtnl::Socket::Open();
  if (!sock) {
    note(sock.error());
  } else {
    for (int f : {AF_INET, AF_INET6}) {
      note(removeListed(*sock, kRules, f, lines));
      note(removeListed(*sock, kRoutes, f, lines));
    }
  }
  if (!first) return lines;
  std::string msg = "remove leftovers: " + first.message();
  if (!lines.empty()) {
    msg += " (done: ";
    for (std::size_t i = 0; i < lines.size(); ++i) msg += (i ? "; " : "") + lines[i];
    msg += ")";
  }
  return Error::Wrap(msg, first);
}

}  // namespace orv::engine
