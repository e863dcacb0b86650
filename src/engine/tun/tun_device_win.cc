// The adapter on Windows: a Wintun adapter created for the run, its
// addresses, MTU, metric and name servers set through the IP Helper, the
// listener's hard permit, and one session whose rings carry the packets.
#include <string>

#include "base/wide.h"
#include "base/windows_error.h"
#include "engine/host/ip_helper.h"
#include "engine/host/kill_switch_rules.h"
#include "engine/host/wfp_session.h"
#include "engine/tun/tun_device.h"
#include "engine/tun/wintun.h"
#include "engine/tun/wintun_packet_port.h"

namespace orv::engine {
namespace {

// The same identity every run, so Windows files every run's adapter under
// one network (and the uninstaller finds one profile to remove).
constexpr GUID kAdapterGuid = {0xc103082b, 0x8f49, 0x4b08, {0x9c, 0x73, 0x90, 0xd5, 0x76, 0xa5, 0x94, 0x71}};
// Room for bursts at high rates; a power of two as the library requires.
constexpr DWORD kRingCapacity = 0x800000;
// How long a new adapter's IP interfaces may take to appear.
constexpr DWORD kInterfaceWaitMs = 5000;
// The lowest interface metric: Windows asks the DNS servers of the interface
// with the lowest metric first, and the adapter's must come first.
constexpr ULONG kInterfaceMetric = 1;

Error addAddress(const IpHelper& ip, NET_LUID luid, const IpPrefix& p) {
  MIB_UNICASTIPADDRESS_ROW row;
  ip.InitializeUnicastIpAddressEntry(&row);
  row.InterfaceLuid = luid;
  row.Address = ToSockaddrInet(p.address);
  row.OnLinkPrefixLength = static_cast<UINT8>(p.bits);
  // Nothing else can hold the adapter's address, and our listener binds it
  // at once: duplicate detection would keep it unusable for a second.
  row.DadState = IpDadStatePreferred;
  DWORD rc = ip.CreateUnicastIpAddressEntry(&row);
  if (rc != NO_ERROR && rc != ERROR_OBJECT_ALREADY_EXISTS) return WindowsError(rc, "add address " + p.ToString());
  return {};
}

Error setInterface(const IpHelper& ip, NET_LUID luid, ADDRESS_FAMILY family, int mtu) {
  MIB_IPINTERFACE_ROW row;
  ip.InitializeIpInterfaceEntry(&row);
  row.Family = family;
  row.InterfaceLuid = luid;
  if (DWORD rc = ip.GetIpInterfaceEntry(&row); rc != NO_ERROR) return WindowsError(rc, "read the adapter's settings");
  row.NlMtu = static_cast<ULONG>(mtu);
  row.UseAutomaticMetric = FALSE;
  row.Metric = kInterfaceMetric;
  // Documented: an IPv4 row is refused unless this is zero.
  if (family == AF_INET) row.SitePrefixLength = 0;
  if (DWORD rc = ip.SetIpInterfaceEntry(&row); rc != NO_ERROR) return WindowsError(rc, "set MTU and metric");
  return {};
}

// Announces the name servers, one call per family as the system wants them.
Error setNameServers(const IpHelper& ip, NET_LUID luid, const std::vector<IpAddress>& servers) {
  if (servers.empty()) return {};
  if (ip.SetInterfaceDnsSettings == nullptr) {
    return Error::New("announce DNS servers: this system has no SetInterfaceDnsSettings (Windows 10 2004 or later)");
  }
  GUID guid;
  if (DWORD rc = ip.ConvertInterfaceLuidToGuid(&luid, &guid); rc != NO_ERROR) return WindowsError(rc, "adapter identity");
  for (bool v6 : {false, true}) {
    std::string list;
    for (const auto& s : servers) {
      if (s.v6 == v6) list += (list.empty() ? "" : ",") + s.ToString();
    }
    if (list.empty()) continue;
    std::wstring wide = Widen(list);
    DnsInterfaceSettings settings{};
    settings.version = kDnsInterfaceSettingsVersion1;
    settings.flags = kDnsSettingNameServer | (v6 ? kDnsSettingIpv6 : 0);
    settings.nameServer = wide.data();
    if (DWORD rc = ip.SetInterfaceDnsSettings(guid, &settings); rc != NO_ERROR) {
      return WindowsError(rc, "announce DNS servers " + list);
    }
  }
  return {};
}

// Sets the adapter up for the families of its addresses. A new adapter's IP
// interfaces appear some time after it: each family's is waited for. A
// system with IPv6 turned off never makes one; the adapter then carries IPv4
// alone, which `notice` says.
Error configure(const TunConfig& c, NET_LUID luid, std::string& notice) {
  auto ip = IpHelper::Get();
  if (!ip) return ip.error();
  bool family[2] = {false, false};
  for (const auto& p : c.gateway) family[p.address.v6] = true;
  for (bool v6 : {false, true}) {
    if (!family[v6] || WaitForIpInterface(**ip, luid, v6 ? AF_INET6 : AF_INET, kInterfaceWaitMs)) continue;
    if (!v6 || !family[false]) {
      return Error::New(std::string("the adapter got no ") + (v6 ? "IPv6" : "IPv4") + " interface");
    }
    family[true] = false;
    notice = "IPv6 is turned off on this system: the adapter carries IPv4 only";
  }
  for (const auto& p : c.gateway) {
    if (!family[p.address.v6]) continue;
    if (Error e = addAddress(**ip, luid, p)) return e;
  }
  for (bool v6 : {false, true}) {
    if (!family[v6]) continue;
    if (Error e = setInterface(**ip, luid, v6 ? AF_INET6 : AF_INET, c.mtu)) return e;
  }
  std::vector<IpAddress> dns;
  for (const auto& d : c.dns) {
    if (family[d.v6]) dns.push_back(d);
  }
  return setNameServers(**ip, luid, dns);
}

// The engine's listener accepts every app's TCP on the adapter; without a
// hard permit the system firewall blocks it there (an unidentified network
// is Public, where unsolicited inbound is blocked). The permit lives in a
// dynamic session: it goes with the adapter, or with the process.
Result<std::unique_ptr<wfp::Session>> permitListener(NET_LUID luid) {
  auto session = wfp::Session::Open(true);
  if (!session) return session.error();
  if (Error e = (*session)->Transaction(
          [&] { return (*session)->Add(wfp::kListenerSublayer, wfp::ListenerRules(luid.Value)); })) {
    return Error::Wrap("permit the listener: " + e.message(), e);
  }
  return session;
}

}  // namespace

struct TunDevice::State {
  std::string name;
  std::unique_ptr<wfp::Session> listenerPermit;
  std::shared_ptr<WintunSession> session;  // holds the adapter
  ~State() { ForgetAdapter(name); }
};

TunDevice::TunDevice(std::unique_ptr<State> state, std::string name) : state_(std::move(state)), name_(std::move(name)) {}

Result<std::unique_ptr<TunDevice>> TunDevice::Open(const TunConfig& c) {
  auto lib = WintunLibrary::Load();
  if (!lib) return Error::Wrap("tun: " + lib.error().message(), lib.error());
  auto adapter = WintunAdapter::Create(std::move(*lib), c.name, kAdapterGuid);
  if (!adapter) return Error::Wrap("tun: " + adapter.error().message(), adapter.error());
  NET_LUID luid = (*adapter)->Luid();
  auto state = std::make_unique<State>();
  state->name = c.name;
  RememberAdapter(c.name, luid);
  std::string notice;
  if (Error e = configure(c, luid, notice)) return Error::Wrap("tun: " + c.name + ": " + e.message(), e);
  auto permit = permitListener(luid);
  if (!permit) return Error::Wrap("tun: " + c.name + ": " + permit.error().message(), permit.error());
  state->listenerPermit = std::move(*permit);
  auto session = WintunSession::Start(std::move(*adapter), kRingCapacity);
  if (!session) return Error::Wrap("tun: " + c.name + ": " + session.error().message(), session.error());
  state->session = std::move(*session);
  std::unique_ptr<TunDevice> dev(new TunDevice(std::move(state), c.name));
  dev->notice_ = std::move(notice);
  return dev;
}

Result<std::unique_ptr<TunDevice>> TunDevice::Adopt(int, std::string) {
  return Error::New("tun: a handed-over adapter descriptor is not supported on Windows");
}

// The adapter goes with the last holder of its session (the port may hold it
// a moment longer).
TunDevice::~TunDevice() = default;

int TunDevice::fd() const { return -1; }

Result<std::unique_ptr<PacketPort>> TunDevice::Port(const asio::any_io_executor& ex) {
  return MakeWintunPacketPort(ex, state_->session);
}

}  // namespace orv::engine
