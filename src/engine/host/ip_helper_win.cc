/*
 * Binds the IP Helper functions at run time and builds on them the address conversion and the wait
 * for a new adapter's IP interface. IpHelper::Get loads the table on first use, and the other
 * helpers take that table as an argument. Apart from it, a mutex-guarded map holds the LUIDs of
 * this run's adapters by name.
 */
#include "engine/host/ip_helper.h"

#include <cstring>
#include <map>
#include <mutex>

#include "base/windows_error.h"
#include "engine/host/dll_functions.h"

namespace orv::engine {
namespace {

Result<IpHelper> load() {
  // Searched in System32 only, so a DLL of the same name beside the program or in the working
  // directory is not picked up.
  HMODULE module = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return LastWindowsError("load iphlpapi.dll");
  // Never freed: the table lives as long as the process.
  IpHelper h{};
  DllFunctions dll(module);
  dll.Need("ConvertInterfaceLuidToIndex", h.ConvertInterfaceLuidToIndex);
  dll.Need("ConvertInterfaceLuidToGuid", h.ConvertInterfaceLuidToGuid);
  dll.Need("InitializeUnicastIpAddressEntry", h.InitializeUnicastIpAddressEntry);
  dll.Need("CreateUnicastIpAddressEntry", h.CreateUnicastIpAddressEntry);
  dll.Need("InitializeIpInterfaceEntry", h.InitializeIpInterfaceEntry);
  dll.Need("GetIpInterfaceEntry", h.GetIpInterfaceEntry);
  dll.Need("SetIpInterfaceEntry", h.SetIpInterfaceEntry);
  dll.Need("InitializeIpForwardEntry", h.InitializeIpForwardEntry);
  dll.Need("CreateIpForwardEntry2", h.CreateIpForwardEntry2);
  dll.Need("DeleteIpForwardEntry2", h.DeleteIpForwardEntry2);
  dll.Need("GetIpForwardTable2", h.GetIpForwardTable2);
  dll.Need("FreeMibTable", h.FreeMibTable);
  dll.Need("GetAdaptersAddresses", h.GetAdaptersAddresses);
  dll.Need("NotifyIpInterfaceChange", h.NotifyIpInterfaceChange);
  dll.Need("NotifyRouteChange2", h.NotifyRouteChange2);
  dll.Need("CancelMibChangeNotify2", h.CancelMibChangeNotify2);
  dll.Need("GetUnicastIpAddressTable", h.GetUnicastIpAddressTable);
  if (dll.missing()) return Error::New(std::string("this system's iphlpapi.dll has no ") + dll.missing());
  // Looked up after the missing() check, so a system without it still gets a table. Test this
  // pointer for null before calling it.
  dll.Find("SetInterfaceDnsSettings", h.SetInterfaceDnsSettings);
  return h;
}

}  // namespace

Result<const IpHelper*> IpHelper::Get() {
  // Initialised once even when threads race to it. A failure is kept too: later calls return the
  // same error without trying again.
  static const Result<IpHelper> loaded = load();
  if (!loaded) return loaded.error();
  return &loaded.value();
}

SOCKADDR_INET ToSockaddrInet(const IpAddress& a) {
  // Zeroed first, so port, flow label and scope are 0.
  SOCKADDR_INET s{};
  if (a.v6) {
    s.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&s.Ipv6.sin6_addr, a.bytes.data(), 16);
  } else {
    s.Ipv4.sin_family = AF_INET;
    std::memcpy(&s.Ipv4.sin_addr, a.bytes.data(), 4);
  }
  return s;
}

bool HasIpInterface(const IpHelper& ip, NET_LUID luid, ADDRESS_FAMILY family) {
  MIB_IPINTERFACE_ROW row;
  ip.InitializeIpInterfaceEntry(&row);
  row.Family = family;
  row.InterfaceLuid = luid;
  return ip.GetIpInterfaceEntry(&row) == NO_ERROR;
}

namespace {

struct InterfaceWait {
  NET_LUID luid;
  HANDLE appeared;
};

// Runs on a system thread, so it does no more than set the event. The subscription already narrows
// the family; here the LUID picks out the one adapter waited for.
void WINAPI onInterfaceChange(void* context, MIB_IPINTERFACE_ROW* row, MIB_NOTIFICATION_TYPE type) {
  auto* wait = static_cast<InterfaceWait*>(context);
  if (row && type == MibAddInstance && row->InterfaceLuid.Value == wait->luid.Value) SetEvent(wait->appeared);
}

}  // namespace

bool WaitForIpInterface(const IpHelper& ip, NET_LUID luid, ADDRESS_FAMILY family, DWORD limitMs) {
  // A manual-reset event stays set, so an arrival between subscribing and waiting is not lost.
  InterfaceWait wait{luid, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  // Without an event there is nothing to wait on, so the answer is a single look.
  if (wait.appeared == nullptr) return HasIpInterface(ip, luid, family);
  // Subscribed before looking, so an interface arriving in between is seen.
  HANDLE subscription = nullptr;
  DWORD rc = ip.NotifyIpInterfaceChange(family, onInterfaceChange, &wait, FALSE, &subscription);
  bool has = HasIpInterface(ip, luid, family);
  // Waits only if the interface is not there yet and the subscription succeeded. With a limit of
  // 5000 and an arrival after 300 ms, it returns after about 300 ms.
  if (!has && rc == NO_ERROR) has = WaitForSingleObject(wait.appeared, limitMs) == WAIT_OBJECT_0;
  // Returns once no callback runs any more, so `wait` may go.
  if (rc == NO_ERROR) ip.CancelMibChangeNotify2(subscription);
  CloseHandle(wait.appeared);
  // The last look catches an interface that came as the wait ran out, or while there was no
  // subscription.
  return has || HasIpInterface(ip, luid, family);
}

namespace {
std::mutex adaptersMu;
std::map<std::string, NET_LUID> adapters;  // guarded by adaptersMu
}  // namespace

void RememberAdapter(const std::string& name, NET_LUID luid) {
  std::lock_guard lock(adaptersMu);
  // A name remembered again takes the new LUID, so a recreated adapter replaces its old entry.
  adapters[name] = luid;
}

void ForgetAdapter(const std::string& name) {
  std::lock_guard lock(adaptersMu);
  adapters.erase(name);
}

Result<NET_LUID> AdapterLuid(const std::string& name) {
  std::lock_guard lock(adaptersMu);
  auto it = adapters.find(name);
  if (it == adapters.end()) return Error::New("find adapter " + name + ": not one of this run's adapters");
  return it->second;
}

bool IsOurAdapter(std::uint64_t luid) {
  std::lock_guard lock(adaptersMu);
  // The map is keyed by name, so finding a LUID means walking it; it holds only this run's
  // adapters.
  for (const auto& [name, l] : adapters) {
    if (l.Value == luid) return true;
  }
  return false;
}

}  // namespace orv::engine
