// The Wintun driver library, wintun.dll, through our own declarations of its
// documented calls. It is looked up only beside the program and in System32,
// never in the current folder or along PATH, so a planted copy is not run
// with the service's rights. Windows only.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <ifdef.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace orv::engine {

// The library's opaque handles and callback, as its documentation gives them.
using WintunAdapterHandle = struct WintunAdapter_*;
using WintunSessionHandle = struct WintunSession_*;
enum WintunLoggerLevel : int { kWintunLogInfo = 0, kWintunLogWarn = 1, kWintunLogErr = 2 };
using WintunLoggerCallback = void(WINAPI*)(WintunLoggerLevel level, DWORD64 timestamp, LPCWSTR message);

// Ring sizes a session accepts: powers of two between these.
inline constexpr DWORD kWintunMinRingCapacity = 0x20000;
inline constexpr DWORD kWintunMaxRingCapacity = 0x4000000;

struct WintunFunctions {
  WintunAdapterHandle(WINAPI* CreateAdapter)(LPCWSTR name, LPCWSTR tunnelType, const GUID* requestedGuid);
  WintunAdapterHandle(WINAPI* OpenAdapter)(LPCWSTR name);
  void(WINAPI* CloseAdapter)(WintunAdapterHandle adapter);
  BOOL(WINAPI* DeleteDriver)();
  void(WINAPI* GetAdapterLuid)(WintunAdapterHandle adapter, NET_LUID* luid);
  DWORD(WINAPI* GetRunningDriverVersion)();
  void(WINAPI* SetLogger)(WintunLoggerCallback logger);
  WintunSessionHandle(WINAPI* StartSession)(WintunAdapterHandle adapter, DWORD capacity);
  void(WINAPI* EndSession)(WintunSessionHandle session);
  HANDLE(WINAPI* GetReadWaitEvent)(WintunSessionHandle session);
  BYTE*(WINAPI* ReceivePacket)(WintunSessionHandle session, DWORD* packetSize);
  void(WINAPI* ReleaseReceivePacket)(WintunSessionHandle session, const BYTE* packet);
  BYTE*(WINAPI* AllocateSendPacket)(WintunSessionHandle session, DWORD packetSize);
  void(WINAPI* SendPacket)(WintunSessionHandle session, const BYTE* packet);
};

// The loaded library; it stays loaded while anything holds it.
class WintunLibrary : public WintunFunctions {
 public:
  // Finds wintun.dll beside the program or in System32 and every function it
  // must export; an error naming what is missing otherwise.
  static Result<std::shared_ptr<WintunLibrary>> Load();
  ~WintunLibrary();
  WintunLibrary(const WintunLibrary&) = delete;
  WintunLibrary& operator=(const WintunLibrary&) = delete;

  // A failed call's error: `what`, the system's text for GetLastError, and
  // the last complaint the library logged, which usually says more.
  Error CallError(const std::string& what) const;
  // Removes the driver when no adapter uses it any more (at uninstall).
  Error RemoveDriver() const;

 private:
  explicit WintunLibrary(HMODULE module) : module_(module) {}
  HMODULE module_;
};

// An adapter of ours, closed (and, when this process created it, removed) by
// the destructor.
class WintunAdapter {
 public:
  // Creates the adapter `name` under the fixed identity `guid`, so Windows
  // treats every run's adapter as the same network.
  static Result<std::unique_ptr<WintunAdapter>> Create(std::shared_ptr<WintunLibrary> lib, const std::string& name,
                                                       const GUID& guid);
  static Result<std::unique_ptr<WintunAdapter>> Open(std::shared_ptr<WintunLibrary> lib, const std::string& name);
  ~WintunAdapter();
  WintunAdapter(const WintunAdapter&) = delete;
  WintunAdapter& operator=(const WintunAdapter&) = delete;

  NET_LUID Luid() const;
  WintunAdapterHandle handle() const { return handle_; }
  const std::shared_ptr<WintunLibrary>& library() const { return lib_; }

 private:
  WintunAdapter(std::shared_ptr<WintunLibrary> lib, WintunAdapterHandle h) : lib_(std::move(lib)), handle_(h) {}
  std::shared_ptr<WintunLibrary> lib_;
  WintunAdapterHandle handle_;
};

// A session's pair of packet rings; ended by the destructor. It keeps its
// adapter open, so whoever holds the session last, the session ends first.
class WintunSession {
 public:
  static Result<std::shared_ptr<WintunSession>> Start(std::shared_ptr<WintunAdapter> adapter, DWORD capacity);
  ~WintunSession();
  WintunSession(const WintunSession&) = delete;
  WintunSession& operator=(const WintunSession&) = delete;

  const WintunLibrary& lib() const { return *adapter_->library(); }
  const WintunAdapter& adapter() const { return *adapter_; }
  WintunSessionHandle handle() const { return handle_; }

 private:
  WintunSession(std::shared_ptr<WintunAdapter> adapter, WintunSessionHandle h) : adapter_(std::move(adapter)), handle_(h) {}
  std::shared_ptr<WintunAdapter> adapter_;
  WintunSessionHandle handle_;
};

}  // namespace orv::engine
