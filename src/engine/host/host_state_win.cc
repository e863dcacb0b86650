// The tunnel's part of the host's network on Windows: the adapter's
// interfaces and addresses and the routes through it (IP Helper), and the
// kill switch's filters, found by our sublayer in each of its layers
// (FwpmFilterEnum0).
#include <winsock2.h>
#include <windows.h>
#include <fwpmu.h>

#include <cstring>
#include <string>

#include "base/wide.h"
#include "base/windows_error.h"
#include "engine/host/host_state.h"
#include "engine/host/ip_helper.h"
#include "engine/host/wfp_session.h"

namespace orv::engine {
namespace {

// At most this many filters are read per layer: ours are a dozen.
constexpr UINT32 kFilterBatch = 512;

// Any family other than AF_INET6 is read as IPv4. Only the address bytes are copied, in network
// order as the socket address holds them; port and scope are dropped.
IpAddress fromSockaddr(const SOCKADDR_INET& s) {
  IpAddress a;
  a.v6 = s.si_family == AF_INET6;
  if (a.v6) std::memcpy(a.bytes.data(), &s.Ipv6.sin6_addr, 16);
  else std::memcpy(a.bytes.data(), &s.Ipv4.sin_addr, 4);
  return a;
}

// Appends to `out` instead of returning an error: a part that cannot be read becomes a line of the
// report. The interface row exists once per family, so each family is asked for on its own.
void describeAdapter(const IpHelper& ip, NET_LUID luid, std::string& out) {
  for (ADDRESS_FAMILY family : {AF_INET, AF_INET6}) {
    MIB_IPINTERFACE_ROW row;
    // Must come before the two assignments below: it fills the whole row with defaults and would
    // wipe them. Family and LUID are the key GetIpInterfaceEntry looks the row up by.
    ip.InitializeIpInterfaceEntry(&row);
    row.Family = family;
    row.InterfaceLuid = luid;
    const char* name = family == AF_INET6 ? "IPv6" : "IPv4";
    if (DWORD rc = ip.GetIpInterfaceEntry(&row); rc != NO_ERROR) {
      out += std::string("  ") + name + "：无法读取（" + WindowsError(rc).message() + "）\n";
      // One family may be missing from the adapter while the other works, so the loop goes on.
      continue;
    }
    out += std::string("  ") + name + (row.Connected ? " 已连接" : " 未连接") + "，MTU " + std::to_string(row.NlMtu) +
           "，跃点 " + std::to_string(row.Metric) + "\n";
  }
  MIB_UNICASTIPADDRESS_TABLE* table = nullptr;
  // AF_UNSPEC puts both families in one table, and the table covers the whole machine, hence the
  // LUID check in the loop. The system allocates it; on failure there is nothing to free.
  if (DWORD rc = ip.GetUnicastIpAddressTable(AF_UNSPEC, &table); rc != NO_ERROR) {
    out += "  地址：无法读取（" + WindowsError(rc).message() + "）\n";
    return;
  }
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_UNICASTIPADDRESS_ROW& r = table->Table[i];
    if (r.InterfaceLuid.Value != luid.Value) continue;
    out += "  地址 " + IpPrefix{fromSockaddr(r.Address), r.OnLinkPrefixLength}.ToString() + "\n";
  }
  ip.FreeMibTable(table);
}

// Works like the address listing: the machine's whole route table is read and filtered by LUID.
// `adapter` is only printed, never used for the match.
void describeRoutes(const IpHelper& ip, NET_LUID luid, const std::string& adapter, std::string& out) {
  out += "经过网卡的路由：\n";
  MIB_IPFORWARD_TABLE2* table = nullptr;
  if (DWORD rc = ip.GetIpForwardTable2(AF_UNSPEC, &table); rc != NO_ERROR) {
    out += "  无法读取（" + WindowsError(rc).message() + "）\n";
    return;
  }
  std::size_t found = 0;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& r = table->Table[i];
    if (r.InterfaceLuid.Value != luid.Value) continue;
    IpPrefix p{fromSockaddr(r.DestinationPrefix.Prefix), r.DestinationPrefix.PrefixLength};
    // This metric is the route's own part. Windows adds the interface's metric to it when ranking
    // routes, so a route printed with 0 on an interface of metric 5 ranks as 5.
    out += "  " + p.ToString() + " dev " + adapter + " metric " + std::to_string(r.Metric) + "\n";
    ++found;
  }
  ip.FreeMibTable(table);
  if (found == 0) out += "  （无）\n";
}

// Types other than plain permit and block, such as callouts, are printed as their decimal number.
std::string actionName(FWP_ACTION_TYPE t) {
  if (t == FWP_ACTION_PERMIT) return "permit";
  if (t == FWP_ACTION_BLOCK) return "block";
  return "action " + std::to_string(t);
}

// The weight as the filter was given it, not the effective one the platform computed. A UINT8 sits
// in the value itself, so a permit of kPermitWeight prints 12; a UINT64 is held behind a pointer.
// Another type, such as empty, means the platform picks the weight.
std::string weightText(const FWP_VALUE0& w) {
  if (w.type == FWP_UINT8) return std::to_string(w.uint8);
  if (w.type == FWP_UINT64 && w.uint64 != nullptr) return std::to_string(*w.uint64);
  return "auto";
}

// Opens a session of its own and walks the layers one by one. A layer that cannot be listed gets
// its own line and the rest are still tried, with `found` counting across all of them.
void describeFilters(std::string& out) {
  out += "防火墙（kill switch 与监听口的过滤器）：\n";
  HANDLE engine = nullptr;
  if (DWORD rc = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &engine); rc != ERROR_SUCCESS) {
    out += "  无法读取（" + WindowsError(rc).message() + "）\n";
    return;
  }
  std::size_t found = 0;
  for (wfp::Layer layer : wfp::kLayers) {
    FWPM_FILTER_ENUM_TEMPLATE0 templ{};
    templ.layerKey = wfp::LayerKey(layer);
    // The template carries no conditions, so nothing is narrowed by them: the layer and the action
    // mask are what select. The mask has every bit set, so permits and blocks are both listed.
    templ.enumType = FWP_FILTER_ENUM_OVERLAPPING;
    templ.actionMask = 0xFFFFFFFF;
    HANDLE listing = nullptr;
    if (DWORD rc = FwpmFilterCreateEnumHandle0(engine, &templ, &listing); rc != ERROR_SUCCESS) {
      out += "  无法读取（" + WindowsError(rc).message() + "）\n";
      continue;
    }
    FWPM_FILTER0** filters = nullptr;
    UINT32 count = 0;
    if (FwpmFilterEnum0(engine, listing, kFilterBatch, &filters, &count) == ERROR_SUCCESS) {
      for (UINT32 i = 0; i < count; ++i) {
        const FWPM_FILTER0& f = *filters[i];
        // Skipped only when the key differs from both sublayers. Filters of the system firewall
        // and other programs share these layers and would otherwise fill the report.
        if (std::memcmp(&f.subLayerKey, &wfp::kKillSwitchSublayer.key, sizeof(GUID)) != 0 &&
            std::memcmp(&f.subLayerKey, &wfp::kListenerSublayer.key, sizeof(GUID)) != 0) {
          continue;
        }
        std::string name = f.displayData.name != nullptr ? Narrow(f.displayData.name) : "";
        out += "  " + name + "：" + actionName(f.action.type) + "，权重 " + weightText(f.weight) + "，条件 " +
               std::to_string(f.numFilterConditions) + " 个\n";
        ++found;
      }
      // Frees the array together with the filters it points to, so the names must have been copied
      // into `out` by now.
      FwpmFreeMemory0(reinterpret_cast<void**>(&filters));
    }
    FwpmFilterDestroyEnumHandle0(engine, listing);
  }
  FwpmEngineClose0(engine);
  if (found == 0) out += "  （无）\n";
}

}  // namespace

// Whether the adapter exists is judged by AdapterLuid, that is by this run's own table and not by
// asking Windows for the alias. Without the IP Helper the report ends at once, before the filters.
std::string DescribeHostState(const std::string& adapter) {
  std::string out = "网卡 " + adapter + "：";
  auto ip = IpHelper::Get();
  if (!ip) return out + "无法读取（" + ip.error().message() + "）\n";
  auto luid = AdapterLuid(adapter);
  if (!luid) {
    out += "不存在\n";
  } else {
    out += "存在\n";
    describeAdapter(**ip, *luid, out);
    describeRoutes(**ip, *luid, adapter, out);
  }
  // Listed even when the adapter is gone, since a block can be kept without one.
  describeFilters(out);
  return out;
}

}  // namespace orv::engine
