// The kill switch on Windows: the filters of kill_switch_rules.h in a
// sublayer of our own, added in one transaction to a dynamic Filtering
// Platform session. The system deletes a dynamic session's filters when it
// closes, so they can never outlive the process, even one that is killed.
#include <winsock2.h>
#include <windows.h>
#include <fwpmu.h>

#include <deque>

#include "base/windows_error.h"
#include "engine/host/host_network.h"
#include "engine/host/ip_helper.h"
#include "engine/host/kill_switch_keys.h"
#include "engine/host/kill_switch_rules.h"

namespace orv::engine {
namespace {

// The documented identifiers MinGW's headers lack.
constexpr UINT32 kSessionFlagDynamic = 0x1;
constexpr GUID kConditionAleAppId = {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kConditionFlags = {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr GUID kConditionIpLocalInterface = {0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kConditionIpProtocol = {0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
constexpr GUID kConditionIpLocalPort = {0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
constexpr GUID kConditionIpRemotePort = {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};

// The platform's form of one condition. `luids` keeps the 64-bit values the
// condition points at alive (a deque does not move them).
FWPM_FILTER_CONDITION0 condition(const wfp::Condition& c, FWP_BYTE_BLOB* appId, std::deque<UINT64>& luids) {
  using F = wfp::Condition::Field;
  FWPM_FILTER_CONDITION0 out{};
  out.matchType = FWP_MATCH_EQUAL;
  switch (c.field) {
    case F::AppId:
      out.fieldKey = kConditionAleAppId;
      out.conditionValue.type = FWP_BYTE_BLOB_TYPE;
      out.conditionValue.byteBlob = appId;
      break;
    case F::Loopback:
      out.fieldKey = kConditionFlags;
      out.matchType = FWP_MATCH_FLAGS_ALL_SET;
      out.conditionValue.type = FWP_UINT32;
      out.conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
      break;
    case F::LocalInterface:
      out.fieldKey = kConditionIpLocalInterface;
      out.conditionValue.type = FWP_UINT64;
      out.conditionValue.uint64 = &luids.emplace_back(c.value);
      break;
    case F::Protocol:
      out.fieldKey = kConditionIpProtocol;
      out.conditionValue.type = FWP_UINT8;
      out.conditionValue.uint8 = static_cast<UINT8>(c.value);
      break;
    case F::LocalPort:
    case F::RemotePort:
      out.fieldKey = c.field == F::LocalPort ? kConditionIpLocalPort : kConditionIpRemotePort;
      out.conditionValue.type = FWP_UINT16;
      out.conditionValue.uint16 = static_cast<UINT16>(c.value);
      break;
  }
  return out;
}

Result<std::wstring> programPath() {
  std::wstring path(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return LastWindowsError("the service's own path");
  path.resize(n);
  return path;
}

// Adds the sublayer and every filter inside the open transaction of `engine`.
Error addFilters(HANDLE engine, NET_LUID adapter) {
  FWPM_SUBLAYER0 sublayer{};
  sublayer.subLayerKey = wfp::kSublayer;
  sublayer.displayData.name = const_cast<wchar_t*>(L"Orvanta kill switch");
  sublayer.weight = 0xFFFF;
  if (DWORD rc = FwpmSubLayerAdd0(engine, &sublayer, nullptr); rc != ERROR_SUCCESS) return WindowsError(rc, "add sublayer");

  auto path = programPath();
  if (!path) return path.error();
  FWP_BYTE_BLOB* appId = nullptr;
  if (DWORD rc = FwpmGetAppIdFromFileName0(path->c_str(), &appId); rc != ERROR_SUCCESS) {
    return WindowsError(rc, "the service's application id");
  }
  struct FreeAppId {
    FWP_BYTE_BLOB*& blob;
    ~FreeAppId() { FwpmFreeMemory0(reinterpret_cast<void**>(&blob)); }
  } freeAppId{appId};

  std::deque<UINT64> luids;
  for (const wfp::Rule& rule : wfp::KillSwitchRules(adapter.Value)) {
    std::vector<FWPM_FILTER_CONDITION0> conditions;
    for (const auto& c : rule.conditions) conditions.push_back(condition(c, appId, luids));
    std::wstring name(rule.name.begin(), rule.name.end());  // ASCII
    FWPM_FILTER0 filter{};
    filter.displayData.name = name.data();
    filter.layerKey = wfp::LayerKey(rule.layer);
    filter.subLayerKey = wfp::kSublayer;
    filter.weight.type = FWP_UINT8;
    filter.weight.uint8 = rule.weight;
    filter.numFilterConditions = static_cast<UINT32>(conditions.size());
    filter.filterCondition = conditions.empty() ? nullptr : conditions.data();
    filter.action.type = rule.action == wfp::Action::Permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
    if (DWORD rc = FwpmFilterAdd0(engine, &filter, nullptr, nullptr); rc != ERROR_SUCCESS) {
      return WindowsError(rc, "add filter \"" + rule.name + "\"");
    }
  }
  return {};
}

}  // namespace

struct KillSwitch::State {
  HANDLE engine = nullptr;  // the dynamic session; closing it removes every filter
};

KillSwitch::KillSwitch(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<KillSwitch>> KillSwitch::Install(const std::string& adapter) {
  auto luid = AdapterLuid(adapter);
  if (!luid) return luid.error();
  FWPM_SESSION0 session{};
  session.displayData.name = const_cast<wchar_t*>(L"Orvanta kill switch");
  session.flags = kSessionFlagDynamic;
  HANDLE engine = nullptr;
  if (DWORD rc = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine); rc != ERROR_SUCCESS) {
    return WindowsError(rc, "open the filtering engine");
  }
  std::unique_ptr<KillSwitch> ks(new KillSwitch(std::make_unique<State>(State{engine})));
  if (DWORD rc = FwpmTransactionBegin0(engine, 0); rc != ERROR_SUCCESS) return WindowsError(rc, "begin transaction");
  // All filters or none: a half-built switch would block without its permits.
  if (Error e = addFilters(engine, *luid)) {
    FwpmTransactionAbort0(engine);
    return e;
  }
  if (DWORD rc = FwpmTransactionCommit0(engine); rc != ERROR_SUCCESS) return WindowsError(rc, "commit filters");
  return ks;
}

KillSwitch::~KillSwitch() { Remove(); }

Error KillSwitch::Remove() {
  if (state_->engine == nullptr) return {};
  DWORD rc = FwpmEngineClose0(state_->engine);
  state_->engine = nullptr;
  if (rc != ERROR_SUCCESS) return WindowsError(rc, "close the filtering engine");
  return {};
}

}  // namespace orv::engine
