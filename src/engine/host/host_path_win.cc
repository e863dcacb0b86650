// The host's default routes and their notices through the IP Helper
// (GetIpForwardTable2, GetUnicastIpAddressTable, NotifyRouteChange2,
// NotifyIpInterfaceChange), and the sleep clock. Windows only.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>

#include "base/windows_error.h"
#include "engine/host/host_path.h"
#include "engine/host/ip_helper.h"
#include "engine/netstack/netaddr.h"

namespace orv::engine {

namespace {

// si_family decides which member of the union is valid, and with it whether 16 or 4 bytes are
// copied.
std::string addressText(const SOCKADDR_INET& s) {
  IpAddress a;
  if (s.si_family == AF_INET6) {
    a.v6 = true;
    std::memcpy(a.bytes.data(), &s.Ipv6.sin6_addr, 16);
  } else {
    std::memcpy(a.bytes.data(), &s.Ipv4.sin_addr, 4);
  }
  return a.ToString();
}

// An all-zero next hop marks an on-link route, which the path reports as an empty gateway. Only
// the bytes of the address's own family are compared.
bool unspecified(const SOCKADDR_INET& s) {
  static const unsigned char zero[16] = {};
  return s.si_family == AF_INET6 ? std::memcmp(&s.Ipv6.sin6_addr, zero, 16) == 0
                                 : std::memcmp(&s.Ipv4.sin_addr, zero, 4) == 0;
}

// The cheapest default route (route metric plus interface metric) not
// through one of our adapters, as host_network_win.cc picks the interface
// the engine's sockets are bound to.
Error readDefaultRoute(const IpHelper& ip, ADDRESS_FAMILY family, FamilyPath& out, NET_LUID& luid) {
  MIB_IPFORWARD_TABLE2* table = nullptr;
  // On success the table is allocated by the system and has to be released with FreeMibTable, so
  // the loop below has no early return.
  if (DWORD rc = ip.GetIpForwardTable2(family, &table); rc != NO_ERROR) return WindowsError(rc, "read routes");
  ULONG best = 0;
  bool found = false;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& r = table->Table[i];
    if (r.DestinationPrefix.PrefixLength != 0 || IsOurAdapter(r.InterfaceLuid.Value)) continue;
    ULONG metric = r.Metric;
    MIB_IPINTERFACE_ROW iface;
    ip.InitializeIpInterfaceEntry(&iface);
    iface.Family = family;
    iface.InterfaceLuid = r.InterfaceLuid;
    // Windows ranks routes by the sum of both metrics: a route metric of 0 on an interface of 25
    // gives 25 and beats 5 on an interface of 10 only if that sum, 15, were higher, so here the
    // second wins. If the interface cannot be read, the route competes with its own metric alone.
    if (ip.GetIpInterfaceEntry(&iface) == NO_ERROR) metric += iface.Metric;
    // Strictly cheaper routes replace the current one, so equal metrics keep the first in table
    // order.
    if (found && metric >= best) continue;
    found = true;
    best = metric;
    out.interfaceIndex = r.InterfaceIndex;
    // The name is left empty on Windows, so DescribePath shows the interface by its index, such as
    // "#12".
    out.interfaceName.clear();
    out.gateway = unspecified(r.NextHop) ? "" : addressText(r.NextHop);
    // Handed back for readAddresses, which matches addresses by LUID rather than by index.
    luid = r.InterfaceLuid;
  }
  ip.FreeMibTable(table);
  return {};
}

// The interface's addresses, link-local ones left out.
Error readAddresses(const IpHelper& ip, ADDRESS_FAMILY family, NET_LUID luid, FamilyPath& out) {
  MIB_UNICASTIPADDRESS_TABLE* table = nullptr;
  if (DWORD rc = ip.GetUnicastIpAddressTable(family, &table); rc != NO_ERROR) {
    return WindowsError(rc, "read addresses");
  }
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_UNICASTIPADDRESS_ROW& r = table->Table[i];
    if (r.InterfaceLuid.Value != luid.Value) continue;
    std::string a = addressText(r.Address);
    // rfind with position 0 tests only the start of the text, so this drops addresses beginning
    // with fe80: or 169.254. and no others.
    if (a.rfind("fe80:", 0) == 0 || a.rfind("169.254.", 0) == 0) continue;
    out.addresses.push_back(a + "/" + std::to_string(r.OnLinkPrefixLength));
  }
  ip.FreeMibTable(table);
  // Table order must not matter when two paths are compared.
  std::sort(out.addresses.begin(), out.addresses.end());
  return {};
}

}  // namespace

// The adapter's name is not needed: readDefaultRoute recognises our adapters by their LUID through
// IsOurAdapter.
Result<HostPath> ReadHostPath(const std::string&) {
  auto ip = IpHelper::Get();
  if (!ip) return ip.error();
  HostPath path;
  for (ADDRESS_FAMILY family : {AF_INET, AF_INET6}) {
    FamilyPath& p = family == AF_INET ? path.v4 : path.v6;
    NET_LUID luid{};
    if (Error e = readDefaultRoute(**ip, family, p, luid)) return e;
    // Without a default route luid was never filled in, so there is no interface whose addresses
    // could be read.
    if (p.interfaceIndex == 0) continue;
    if (Error e = readAddresses(**ip, family, luid, p)) return e;
  }
  return path;
}

namespace {

// Holds two subscriptions that both end in changed_. The system keeps a raw pointer to this object
// as the callback context, so it must stay at one address until both are cancelled.
class IpHelperFeed : public ChangeFeed {
 public:
  IpHelperFeed(const IpHelper& ip, std::function<void()> changed) : ip_(ip), changed_(std::move(changed)) {}
  // Separate from the constructor so that it can report failure. If the second subscription fails,
  // routes_ stays set and the destructor cancels it.
  Error Subscribe() {
    // FALSE asks for no initial notification, so the first call stands for a real change.
    if (DWORD rc = ip_.NotifyRouteChange2(AF_UNSPEC, onRoute, this, FALSE, &routes_); rc != NO_ERROR) {
      routes_ = nullptr;
      return WindowsError(rc, "watch the network: NotifyRouteChange2");
    }
    if (DWORD rc = ip_.NotifyIpInterfaceChange(AF_UNSPEC, onInterface, this, FALSE, &interfaces_); rc != NO_ERROR) {
      interfaces_ = nullptr;
      return WindowsError(rc, "watch the network: NotifyIpInterfaceChange");
    }
    return {};
  }
  // CancelMibChangeNotify2 returns once no callback of the subscription runs.
  ~IpHelperFeed() override {
    if (routes_) ip_.CancelMibChangeNotify2(routes_);
    if (interfaces_) ip_.CancelMibChangeNotify2(interfaces_);
  }

 private:
  // Our adapter's own routes come and go with the tunnel: not a change of
  // the host's path.
  static void WINAPI onRoute(void* context, MIB_IPFORWARD_ROW2* row, MIB_NOTIFICATION_TYPE) {
    // A notice without a row cannot be attributed to our adapter, so it counts as a change.
    if (row && IsOurAdapter(row->InterfaceLuid.Value)) return;
    static_cast<IpHelperFeed*>(context)->changed_();
  }
  static void WINAPI onInterface(void* context, MIB_IPINTERFACE_ROW*, MIB_NOTIFICATION_TYPE) {
    static_cast<IpHelperFeed*>(context)->changed_();
  }

  const IpHelper& ip_;
  std::function<void()> changed_;
  HANDLE routes_ = nullptr;
  HANDLE interfaces_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<ChangeFeed>> ChangeFeed::Open(std::function<void()> changed) {
  auto ip = IpHelper::Get();
  if (!ip) return Error::Wrap("watch the network: " + ip.error().message(), ip.error());
  auto feed = std::make_unique<IpHelperFeed>(**ip, std::move(changed));
  // Returning here destroys the feed, which cancels whatever part of the subscription succeeded.
  if (Error e = feed->Subscribe()) return e;
  return std::unique_ptr<ChangeFeed>(std::move(feed));
}

std::chrono::nanoseconds SystemSleptTime() {
  // The tick count goes on during sleep, the unbiased interrupt time does
  // not (100 ns units).
  ULONGLONG unbiased = 0;
  QueryUnbiasedInterruptTime(&unbiased);
  // What remains is the time asleep: 10,000 ms of ticks less 40,000,000 units, which are 4 s,
  // gives 6 s.
  return std::chrono::milliseconds(GetTickCount64()) - std::chrono::nanoseconds(unbiased * 100);
}

}  // namespace orv::engine
