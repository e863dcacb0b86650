// Routes into the adapter and the engine's way around them on Windows. The
// system has one routing table, so the adapter's routes go there (a default
// route as its two halves, route_plan.h), and the engine's own sockets are
// bound to the interface that had the default route before, which the
// system honours over any route (IP_UNICAST_IF / IPV6_UNICAST_IF).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>

#include "base/windows_error.h"
#include "engine/host/host_network.h"
#include "engine/host/ip_helper.h"
#include "engine/host/route_plan.h"

namespace orv::engine {

struct HostRoutes::State {
  std::vector<MIB_IPFORWARD_ROW2> added;  // each route Install added, in order
  bool counted = false;                   // holds one count of routesInstalled
};

namespace {

// The physical interfaces the engine's sockets are bound to while routes are
// installed (0: none known for that family), and how many route sets hold
// them.
std::atomic<int> routesInstalled{0};
std::atomic<std::uint32_t> physicalV4{0};
std::atomic<std::uint32_t> physicalV6{0};
// The adapter whose routes were installed last: the one to look past when
// the physical interfaces are looked up again.
std::atomic<std::uint64_t> routedAdapter{0};

Result<std::vector<DefaultRoute>> defaultRoutes(const IpHelper& ip, ADDRESS_FAMILY family) {
  MIB_IPFORWARD_TABLE2* table = nullptr;
  if (DWORD rc = ip.GetIpForwardTable2(family, &table); rc != NO_ERROR) return WindowsError(rc, "read routes");
  std::vector<DefaultRoute> out;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& r = table->Table[i];
    if (r.DestinationPrefix.PrefixLength != 0) continue;
    DefaultRoute d;
    d.luid = r.InterfaceLuid.Value;
    d.index = r.InterfaceIndex;
    d.metric = r.Metric;
    MIB_IPINTERFACE_ROW iface;
    ip.InitializeIpInterfaceEntry(&iface);
    iface.Family = family;
    iface.InterfaceLuid = r.InterfaceLuid;
    if (ip.GetIpInterfaceEntry(&iface) == NO_ERROR) d.metric += iface.Metric;
    out.push_back(d);
  }
  ip.FreeMibTable(table);
  return out;
}

// Records, per family, the interface the engine's sockets will leave by.
Error notePhysicalInterfaces(const IpHelper& ip, NET_LUID adapter) {
  for (ADDRESS_FAMILY family : {AF_INET, AF_INET6}) {
    auto routes = defaultRoutes(ip, family);
    if (!routes) return routes.error();
    auto index = PhysicalInterface(*routes, adapter.Value);
    (family == AF_INET ? physicalV4 : physicalV6).store(index.value_or(0));
  }
  return {};
}

MIB_IPFORWARD_ROW2 routeRow(const IpHelper& ip, NET_LUID adapter, const IpPrefix& p) {
  MIB_IPFORWARD_ROW2 row;
  ip.InitializeIpForwardEntry(&row);
  row.InterfaceLuid = adapter;
  row.DestinationPrefix.Prefix = ToSockaddrInet(p.address);
  row.DestinationPrefix.PrefixLength = static_cast<UINT8>(p.bits);
  // On-link: the next hop is the unspecified address of the family.
  row.NextHop.si_family = p.address.v6 ? AF_INET6 : AF_INET;
  row.Metric = 0;
  row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
  return row;
}

}  // namespace

Error BypassAdapter(int fd) {
  if (routesInstalled.load() == 0) return {};
  SOCKET s = static_cast<SOCKET>(fd);
  WSAPROTOCOL_INFOW info{};
  int len = sizeof info;
  if (getsockopt(s, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&info), &len) != 0) {
    return WindowsError(static_cast<unsigned long>(WSAGetLastError()), "bind socket to the physical interface");
  }
  bool v6 = info.iAddressFamily == AF_INET6;
  std::uint32_t index = (v6 ? physicalV6 : physicalV4).load();
  if (index == 0) return {};  // no route but ours: nothing to bind to
  // IPv4 takes the index in network byte order, IPv6 in host order.
  DWORD value = v6 ? index : htonl(index);
  int rc = v6 ? setsockopt(s, IPPROTO_IPV6, IPV6_UNICAST_IF, reinterpret_cast<const char*>(&value), sizeof value)
              : setsockopt(s, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&value), sizeof value);
  if (rc != 0) {
    return WindowsError(static_cast<unsigned long>(WSAGetLastError()), "bind socket to the physical interface");
  }
  return {};
}

Error RebindBypass() {
  if (routesInstalled.load() == 0) return {};
  auto ip = IpHelper::Get();
  if (!ip) return Error::Wrap("re-bind to the physical interface: " + ip.error().message(), ip.error());
  NET_LUID adapter;
  adapter.Value = routedAdapter.load();
  if (Error e = notePhysicalInterfaces(**ip, adapter)) {
    return Error::Wrap("re-bind to the physical interface: " + e.message(), e);
  }
  return {};
}

HostRoutes::HostRoutes(std::unique_ptr<State> state) : state_(std::move(state)) {}

HostRoutes::~HostRoutes() { Remove(); }

Result<std::unique_ptr<HostRoutes>> HostRoutes::Install(const std::string& adapter,
                                                        const std::vector<IpPrefix>& prefixes) {
  auto ip = IpHelper::Get();
  if (!ip) return Error::Wrap("host routes: " + ip.error().message(), ip.error());
  auto luid = AdapterLuid(adapter);
  if (!luid) return Error::Wrap("host routes: " + luid.error().message(), luid.error());
  // Before the first route exists, so no socket opened meanwhile is taken
  // into the adapter.
  if (Error e = notePhysicalInterfaces(**ip, *luid)) return Error::Wrap("host routes: " + e.message(), e);
  routedAdapter.store(luid->Value);
  std::unique_ptr<HostRoutes> routes(new HostRoutes(std::make_unique<State>()));
  ++routesInstalled;
  routes->state_->counted = true;
  // An adapter left without IPv6 (turned off on the system) takes no IPv6
  // routes; the tunnel carries IPv4 alone.
  bool hasV6 = HasIpInterface(**ip, *luid, AF_INET6);
  for (const auto& p : AdapterRoutePrefixes(prefixes)) {
    if (p.address.v6 && !hasV6) continue;
    MIB_IPFORWARD_ROW2 row = routeRow(**ip, *luid, p);
    DWORD rc = (*ip)->CreateIpForwardEntry2(&row);
    if (rc == ERROR_OBJECT_ALREADY_EXISTS) continue;  // not ours to delete later
    if (rc != NO_ERROR) {
      Error e = WindowsError(rc, "add route " + p.ToString() + " via " + adapter);
      routes->Remove();
      return Error::Wrap("host routes: " + e.message(), e);
    }
    routes->state_->added.push_back(row);
  }
  return routes;
}

Error HostRoutes::Remove() {
  Error first;
  auto& added = state_->added;
  if (!added.empty()) {
    auto ip = IpHelper::Get();
    for (auto it = added.rbegin(); ip && it != added.rend(); ++it) {
      DWORD rc = (*ip)->DeleteIpForwardEntry2(&*it);
      // A route goes with its adapter: already gone counts as done.
      if (rc != NO_ERROR && rc != ERROR_NOT_FOUND && !first) first = WindowsError(rc, "delete route");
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

// The adapter's addresses and routes go with the adapter, which the driver
// removes when the process that created it ends; the kill switch's leftover
// is handled in kill_switch_win.cc.

}  // namespace orv::engine
