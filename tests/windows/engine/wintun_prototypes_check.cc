// Our declarations of wintun.dll's functions (engine/tun/wintun.h) against the
// prototypes of the library's documentation (the API reference of Wintun 0.14,
// the README beside wintun.h in the release archive), written out here with the
// documentation's parameter names. A field of another type fails the build.
//
// The handles are opaque pointers there (WINTUN_ADAPTER_HANDLE,
// WINTUN_SESSION_HANDLE), so ours stand in for them by name; WINTUN_LOGGER_LEVEL
// is a C enum (an int) with WINTUN_LOG_INFO, _WARN, _ERR; every function and the
// logger callback are WINAPI (CALLBACK is the same; on x64 there is only one
// convention, so it is written for the record, not checked).
#include <type_traits>

#include "engine/tun/wintun.h"

namespace orv::engine {
namespace {

using WINTUN_ADAPTER_HANDLE = WintunAdapterHandle;
using WINTUN_SESSION_HANDLE = WintunSessionHandle;
static_assert(std::is_pointer_v<WINTUN_ADAPTER_HANDLE> && std::is_class_v<std::remove_pointer_t<WINTUN_ADAPTER_HANDLE>>);
static_assert(std::is_pointer_v<WINTUN_SESSION_HANDLE> && std::is_class_v<std::remove_pointer_t<WINTUN_SESSION_HANDLE>>);
static_assert(!std::is_same_v<WINTUN_ADAPTER_HANDLE, WINTUN_SESSION_HANDLE>, "one handle must not pass for the other");

static_assert(sizeof(WintunLoggerLevel) == sizeof(int) && std::is_same_v<std::underlying_type_t<WintunLoggerLevel>, int>);
static_assert(kWintunLogInfo == 0 && kWintunLogWarn == 1 && kWintunLogErr == 2);

// typedef VOID(CALLBACK *WINTUN_LOGGER_CALLBACK)(WINTUN_LOGGER_LEVEL Level, DWORD64 Timestamp, LPCWSTR Message);
using WINTUN_LOGGER_CALLBACK = void(CALLBACK*)(WintunLoggerLevel Level, DWORD64 Timestamp, LPCWSTR Message);
static_assert(std::is_same_v<WintunLoggerCallback, WINTUN_LOGGER_CALLBACK>);

#define WINTUN_CHECK(field, ...) static_assert(std::is_same_v<decltype(WintunFunctions::field), __VA_ARGS__>, #field)

// WintunCreateAdapter(LPCWSTR Name, LPCWSTR TunnelType, const GUID *RequestedGUID)
WINTUN_CHECK(CreateAdapter, WINTUN_ADAPTER_HANDLE(WINAPI*)(LPCWSTR Name, LPCWSTR TunnelType, const GUID* RequestedGUID));
// WintunOpenAdapter(LPCWSTR Name)
WINTUN_CHECK(OpenAdapter, WINTUN_ADAPTER_HANDLE(WINAPI*)(LPCWSTR Name));
// WintunCloseAdapter(WINTUN_ADAPTER_HANDLE Adapter)
WINTUN_CHECK(CloseAdapter, VOID(WINAPI*)(WINTUN_ADAPTER_HANDLE Adapter));
// WintunDeleteDriver(VOID)
WINTUN_CHECK(DeleteDriver, BOOL(WINAPI*)(VOID));
// WintunGetAdapterLUID(WINTUN_ADAPTER_HANDLE Adapter, NET_LUID *Luid)
WINTUN_CHECK(GetAdapterLuid, VOID(WINAPI*)(WINTUN_ADAPTER_HANDLE Adapter, NET_LUID* Luid));
// WintunGetRunningDriverVersion(VOID)
WINTUN_CHECK(GetRunningDriverVersion, DWORD(WINAPI*)(VOID));
// WintunSetLogger(WINTUN_LOGGER_CALLBACK NewLogger)
WINTUN_CHECK(SetLogger, VOID(WINAPI*)(WINTUN_LOGGER_CALLBACK NewLogger));
// WintunStartSession(WINTUN_ADAPTER_HANDLE Adapter, DWORD Capacity)
WINTUN_CHECK(StartSession, WINTUN_SESSION_HANDLE(WINAPI*)(WINTUN_ADAPTER_HANDLE Adapter, DWORD Capacity));
// WintunEndSession(WINTUN_SESSION_HANDLE Session)
WINTUN_CHECK(EndSession, VOID(WINAPI*)(WINTUN_SESSION_HANDLE Session));
// WintunGetReadWaitEvent(WINTUN_SESSION_HANDLE Session)
WINTUN_CHECK(GetReadWaitEvent, HANDLE(WINAPI*)(WINTUN_SESSION_HANDLE Session));
// WintunReceivePacket(WINTUN_SESSION_HANDLE Session, DWORD *PacketSize)
WINTUN_CHECK(ReceivePacket, BYTE*(WINAPI*)(WINTUN_SESSION_HANDLE Session, DWORD* PacketSize));
// WintunReleaseReceivePacket(WINTUN_SESSION_HANDLE Session, const BYTE *Packet)
WINTUN_CHECK(ReleaseReceivePacket, VOID(WINAPI*)(WINTUN_SESSION_HANDLE Session, const BYTE* Packet));
// WintunAllocateSendPacket(WINTUN_SESSION_HANDLE Session, DWORD PacketSize)
WINTUN_CHECK(AllocateSendPacket, BYTE*(WINAPI*)(WINTUN_SESSION_HANDLE Session, DWORD PacketSize));
// WintunSendPacket(WINTUN_SESSION_HANDLE Session, const BYTE *Packet)
WINTUN_CHECK(SendPacket, VOID(WINAPI*)(WINTUN_SESSION_HANDLE Session, const BYTE* Packet));

// The fourteen functions the loader looks up (wintun_win.cc), no more: a new
// field needs its line above.
static_assert(sizeof(WintunFunctions) == 14 * sizeof(void*), "a function without its documented prototype above");

// The session's ring capacity bounds: WINTUN_MIN_RING_CAPACITY, WINTUN_MAX_RING_CAPACITY.
static_assert(kWintunMinRingCapacity == 0x20000 && kWintunMaxRingCapacity == 0x4000000);

}  // namespace
}  // namespace orv::engine
