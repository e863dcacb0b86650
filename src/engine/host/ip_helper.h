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
  decltype(&::GetAdaptersAddresses) GetAdaptersAddresses;
  decltype(&::NotifyIpInterfaceChange) NotifyIpInterfaceChange;
  decltype(&::NotifyRouteChange2) NotifyRouteChange2;
  decltype(&::CancelMibChangeNotify2) CancelMibChangeNotify2;
  decltype(&::GetUnicastIpAddressTable) GetUnicastIpAddressTable;
  // Null on systems before Windows 10 2004.
  DWORD(WINAPI* SetInterfaceDnsSettings)(GUID iface, const DnsInterfaceSettings* settings);

  // Looked up once; an error naming the first function the system lacks.
  static Result<const IpHelper*> Get();
};

// `a` as the socket address the IP Helper rows carry (port 0).
SOCKADDR_INET ToSockaddrInet(const IpAddress& a);
// Whether the interface `luid` has an IP interface of `family` yet.
bool HasIpInterface(const IpHelper& ip, NET_LUID luid, ADDRESS_FAMILY family);
// Waits until it has (a new adapter exists before its IP interfaces do) or
// `limitMs` passed; whether it has.
bool WaitForIpInterface(const IpHelper& ip, NET_LUID luid, ADDRESS_FAMILY family, DWORD limitMs);

// The adapters of ours, by the name the engine knows them by, with the LUID
// the driver gave each at creation. An alias can be taken or changed by
// anyone; the LUID names the one interface we made.
void RememberAdapter(const std::string& name, NET_LUID luid);
void ForgetAdapter(const std::string& name);
// The remembered LUID of `name`; an error when no adapter of that name is
// ours.
Result<NET_LUID> AdapterLuid(const std::string& name);
// Whether `luid` is one of this run's adapters.
bool IsOurAdapter(std::uint64_t luid);

}  // namespace orv::engine
