// The IP Helper calls that set up the adapter and its routes, looked up at
// run time: a system (or Wine) without one gets an error naming it instead
// of a program that cannot start. Windows only.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include "base/error.h"
#include "engine/netstack/netaddr.h"

namespace orv::engine {

// Name servers of an interface, as SetInterfaceDnsSettings takes them
// (Windows 10 2004 and later; declared here, MinGW lacks it).
struct DnsInterfaceSettings {
  ULONG version;
  ULONG64 flags;
  PWSTR domain;
  PWSTR nameServer;  // addresses separated by commas
  PWSTR searchList;
  ULONG registrationEnabled;
  ULONG registerAdapterName;
  ULONG enableLlmnr;
  ULONG queryAdapterName;
  PWSTR profileNameServer;
};
inline constexpr ULONG kDnsInterfaceSettingsVersion1 = 1;
inline constexpr ULONG64 kDnsSettingIpv6 = 0x1;
inline constexpr ULONG64 kDnsSettingNameServer = 0x2;

struct IpHelper {
  decltype(&::ConvertInterfaceAliasToLuid) ConvertInterfaceAliasToLuid;
  decltype(&::ConvertInterfaceLuidToIndex) ConvertInterfaceLuidToIndex;
  decltype(&::ConvertInterfaceLuidToGuid) ConvertInterfaceLuidToGuid;
  decltype(&::InitializeUnicastIpAddressEntry) InitializeUnicastIpAddressEntry;
  decltype(&::CreateUnicastIpAddressEntry) CreateUnicastIpAddressEntry;
  decltype(&::InitializeIpInterfaceEntry) InitializeIpInterfaceEntry;
  decltype(&::GetIpInterfaceEntry) GetIpInterfaceEntry;
  decltype(&::SetIpInterfaceEntry) SetIpInterfaceEntry;
  decltype(&::InitializeIpForwardEntry) InitializeIpForwardEntry;
  decltype(&::CreateIpForwardEntry2) CreateIpForwardEntry2;
  decltype(&::DeleteIpForwardEntry2) DeleteIpForwardEntry2;
  decltype(&::GetIpForwardTable2) GetIpForwardTable2;
  decltype(&::FreeMibTable) FreeMibTable;
  decltype(&::GetUnicastIpAddressTable) GetUnicastIpAddressTable;
  // Null on systems before Windows 10 2004.
  DWORD(WINAPI* SetInterfaceDnsSettings)(GUID iface, const DnsInterfaceSettings* settings);

  // Looked up once; an error naming the first function the system lacks.
  static Result<const IpHelper*> Get();
};

// `a` as the socket address the IP Helper rows carry (port 0).
SOCKADDR_INET ToSockaddrInet(const IpAddress& a);
// The adapter named `alias` (the Wintun adapter's name is its alias).
Result<NET_LUID> AdapterLuid(const std::string& alias);

}  // namespace orv::engine
