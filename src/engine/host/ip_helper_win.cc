#include "engine/host/ip_helper.h"

#include <cstring>

#include "base/wide.h"
#include "base/windows_error.h"
#include "engine/host/dll_functions.h"

namespace orv::engine {
namespace {

Result<IpHelper> load() {
  HMODULE module = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return LastWindowsError("load iphlpapi.dll");
  // Never freed: the table lives as long as the process.
  IpHelper h{};
  DllFunctions dll(module);
  dll.Need("ConvertInterfaceAliasToLuid", h.ConvertInterfaceAliasToLuid);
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
  dll.Need("GetUnicastIpAddressTable", h.GetUnicastIpAddressTable);
  if (dll.missing()) return Error::New(std::string("this system's iphlpapi.dll has no ") + dll.missing());
  dll.Find("SetInterfaceDnsSettings", h.SetInterfaceDnsSettings);
  return h;
}

}  // namespace

Result<const IpHelper*> IpHelper::Get() {
  static const Result<IpHelper> loaded = load();
  if (!loaded) return loaded.error();
  return &loaded.value();
}

SOCKADDR_INET ToSockaddrInet(const IpAddress& a) {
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

Result<NET_LUID> AdapterLuid(const std::string& alias) {
  auto ip = IpHelper::Get();
  if (!ip) return ip.error();
  NET_LUID luid{};
  if (DWORD rc = (*ip)->ConvertInterfaceAliasToLuid(Widen(alias).c_str(), &luid); rc != NO_ERROR) {
    return WindowsError(rc, "find adapter " + alias);
  }
  return luid;
}

}  // namespace orv::engine
