#include "engine/tun/wintun.h"

#include "base/wide.h"
#include "base/windows_error.h"
#include "engine/host/dll_functions.h"

namespace orv::engine {
namespace {

// The library logs the reason behind a failed call (a driver that would not
// install, a name in use) through its one process-wide logger; the last
// complaint is kept to go into that call's error.
std::mutex complaintMu;
std::string lastComplaint;  // guarded by complaintMu

void WINAPI keepComplaint(WintunLoggerLevel level, DWORD64, LPCWSTR message) {
  if (level == kWintunLogInfo || message == nullptr) return;
  std::string text = Narrow(message);
  std::lock_guard lock(complaintMu);
  lastComplaint = std::move(text);
}

void forgetComplaint() {
  std::lock_guard lock(complaintMu);
  lastComplaint.clear();
}

}  // namespace

Result<std::shared_ptr<WintunLibrary>> WintunLibrary::Load() {
  HMODULE module = LoadLibraryExW(L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return LastWindowsError("load wintun.dll from the program's folder or System32");
  std::shared_ptr<WintunLibrary> lib(new WintunLibrary(module));
  WintunFunctions& f = *lib;
  DllFunctions dll(module);
  dll.Need("WintunCreateAdapter", f.CreateAdapter);
  dll.Need("WintunOpenAdapter", f.OpenAdapter);
  dll.Need("WintunCloseAdapter", f.CloseAdapter);
  dll.Need("WintunDeleteDriver", f.DeleteDriver);
  dll.Need("WintunGetAdapterLUID", f.GetAdapterLuid);
  dll.Need("WintunGetRunningDriverVersion", f.GetRunningDriverVersion);
  dll.Need("WintunSetLogger", f.SetLogger);
  dll.Need("WintunStartSession", f.StartSession);
  dll.Need("WintunEndSession", f.EndSession);
  dll.Need("WintunGetReadWaitEvent", f.GetReadWaitEvent);
  dll.Need("WintunReceivePacket", f.ReceivePacket);
  dll.Need("WintunReleaseReceivePacket", f.ReleaseReceivePacket);
  dll.Need("WintunAllocateSendPacket", f.AllocateSendPacket);
  dll.Need("WintunSendPacket", f.SendPacket);
  if (dll.missing()) return Error::New(std::string("wintun.dll has no function ") + dll.missing());
  f.SetLogger(keepComplaint);
  return lib;
}

WintunLibrary::~WintunLibrary() { FreeLibrary(module_); }

Error WintunLibrary::CallError(const std::string& what) const {
  DWORD code = GetLastError();
  Error e = WindowsError(code, what);
  std::lock_guard lock(complaintMu);
  if (lastComplaint.empty()) return e;
  return Error::Wrap(e.message() + " (" + lastComplaint + ")", e);
}

Error WintunLibrary::RemoveDriver() const {
  forgetComplaint();
  if (!DeleteDriver()) return CallError("remove the Wintun driver");
  return {};
}

Result<std::unique_ptr<WintunAdapter>> WintunAdapter::Create(std::shared_ptr<WintunLibrary> lib,
                                                             const std::string& name, const GUID& guid) {
  forgetComplaint();
  std::wstring wide = Widen(name);
  WintunAdapterHandle h = lib->CreateAdapter(wide.c_str(), wide.c_str(), &guid);
  if (h == nullptr) return lib->CallError("create adapter " + name);
  return std::unique_ptr<WintunAdapter>(new WintunAdapter(std::move(lib), h));
}

Result<std::unique_ptr<WintunAdapter>> WintunAdapter::Open(std::shared_ptr<WintunLibrary> lib,
                                                           const std::string& name) {
  forgetComplaint();
  WintunAdapterHandle h = lib->OpenAdapter(Widen(name).c_str());
  if (h == nullptr) return lib->CallError("open adapter " + name);
  return std::unique_ptr<WintunAdapter>(new WintunAdapter(std::move(lib), h));
}

WintunAdapter::~WintunAdapter() { lib_->CloseAdapter(handle_); }

NET_LUID WintunAdapter::Luid() const {
  NET_LUID luid{};
  lib_->GetAdapterLuid(handle_, &luid);
  return luid;
}

Result<std::shared_ptr<WintunSession>> WintunSession::Start(std::shared_ptr<WintunAdapter> adapter, DWORD capacity) {
  forgetComplaint();
  const auto& lib = adapter->library();
  WintunSessionHandle h = lib->StartSession(adapter->handle(), capacity);
  if (h == nullptr) return lib->CallError("start the adapter's session");
  return std::shared_ptr<WintunSession>(new WintunSession(std::move(adapter), h));
}

WintunSession::~WintunSession() { lib().EndSession(handle_); }

}  // namespace orv::engine
