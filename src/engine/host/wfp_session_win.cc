// Filter lists into the Filtering Platform. What each identifier and flag
// means is Microsoft's "Filtering Condition Identifiers", "FWPM_FILTER0",
// "FWPM_SUBLAYER0" and "Filter Arbitration" pages; the values MinGW's headers
// lack are declared here from them.
#include <winsock2.h>
#include <windows.h>
#include <fwpmu.h>

#include <deque>
#include <string>

#include "base/windows_error.h"
#include "engine/host/wfp_session.h"

namespace orv::engine::wfp {

// The key is how a later run finds this sublayer and its persistent filters again; under a changed
// key, Clear would no longer match those already in place. The weights descend from 0xFFFF, so
// this sublayer is arbitrated before the two below.
const Sublayer kKillSwitchSublayer = {
    {0x7f757542, 0x6490, 0x4254, {0xb6, 0xfa, 0x98, 0xcd, 0xf7, 0xb4, 0x62, 0xe0}}, L"Orvanta kill switch", 0xFFFF};
const Sublayer kListenerSublayer = {
    {0x2b7c0d4e, 0x51a3, 0x4f6e, {0x9d, 0x18, 0x6c, 0x3e, 0x0a, 0x7b, 0x45, 0xd2}}, L"Orvanta listener", 0xFFFE};
const Sublayer kDnsGuardSublayer = {
    {0x5d1e8c3a, 0x7b42, 0x4a09, {0x8e, 0x6f, 0x21, 0xc4, 0x93, 0x0d, 0xb7, 0x58}}, L"Orvanta DNS guard", 0xFFFD};

namespace {

constexpr UINT32 kSessionFlagDynamic = 0x1;
constexpr UINT32 kFilterFlagPersistent = 0x1;
// Set for hard rules: the filter gives up the right of later filters to change its action, so a
// lighter sublayer cannot ordinarily override the decision.
constexpr UINT32 kFilterFlagClearActionRight = 0x8;
constexpr UINT16 kSublayerFlagPersistent = 0x1;
constexpr DWORD kErrorAlreadyExists = 0x80320009;    // FWP_E_ALREADY_EXISTS
constexpr DWORD kErrorSublayerNotFound = 0x80320007; // FWP_E_SUBLAYER_NOT_FOUND

constexpr GUID kLayerAleAuthConnectV4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerAleAuthConnectV6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kLayerAleAuthRecvAcceptV4 = {0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID kLayerAleAuthRecvAcceptV6 = {0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
constexpr GUID kConditionAleAppId = {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kConditionFlags = {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr GUID kConditionIpLocalInterface = {0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kConditionIpProtocol = {0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
constexpr GUID kConditionIpLocalPort = {0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
constexpr GUID kConditionIpRemotePort = {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID kConditionIpRemoteAddress = {0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};

// The values conditions point at, kept alive (a deque does not move them)
// until the filters are added.
struct ConditionValues {
  // Allocated by the system and released by FreeAppId in Add, not by this struct.
  FWP_BYTE_BLOB* appId = nullptr;
  std::deque<UINT64> luids;
  std::deque<FWP_V4_ADDR_AND_MASK> v4;
  std::deque<FWP_V6_ADDR_AND_MASK> v6;
};

// Translates one rule condition into the system's form. Protocols, ports and flags are stored in
// the result itself, while the application id, interface LUID and addresses are pointers into
// `values`. So values.appId must be set before the call, and `values` must outlive the use of the
// result.
FWPM_FILTER_CONDITION0 condition(const Condition& c, ConditionValues& values) {
  using F = Condition::Field;
  FWPM_FILTER_CONDITION0 out{};
  out.matchType = FWP_MATCH_EQUAL;
  switch (c.field) {
    case F::AppId:
      out.fieldKey = kConditionAleAppId;
      out.conditionValue.type = FWP_BYTE_BLOB_TYPE;
      out.conditionValue.byteBlob = values.appId;
      break;
    case F::Loopback:
      out.fieldKey = kConditionFlags;
      // The flags field can have other bits set at the same time, so this tests the loopback bit
      // alone; an equality match would miss such traffic.
      out.matchType = FWP_MATCH_FLAGS_ALL_SET;
      out.conditionValue.type = FWP_UINT32;
      out.conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
      break;
    case F::LocalInterface:
      out.fieldKey = kConditionIpLocalInterface;
      out.conditionValue.type = FWP_UINT64;
      out.conditionValue.uint64 = &values.luids.emplace_back(c.value);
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
    case F::RemoteAddress: {
      out.fieldKey = kConditionIpRemoteAddress;
      const auto& b = c.prefix.address.bytes;
      if (!c.prefix.address.v6) {
        // Address and mask in host byte order.
        UINT32 addr = (UINT32{b[0]} << 24) | (UINT32{b[1]} << 16) | (UINT32{b[2]} << 8) | b[3];
        // A /24 gives 0xFFFFFF00. Length 0 is handled apart because shifting a 32-bit value by 32
        // is undefined.
        UINT32 mask = c.prefix.bits == 0 ? 0 : ~UINT32{0} << (32 - c.prefix.bits);
        out.conditionValue.type = FWP_V4_ADDR_MASK;
        out.conditionValue.v4AddrMask = &values.v4.emplace_back(FWP_V4_ADDR_AND_MASK{addr, mask});
      } else {
        FWP_V6_ADDR_AND_MASK m{};
        // IPv6 needs no byte swap: the address stays in network order and the prefix length takes
        // the place of a mask.
        for (int i = 0; i < 16; ++i) m.addr[i] = b[i];
        m.prefixLength = static_cast<UINT8>(c.prefix.bits);
        out.conditionValue.type = FWP_V6_ADDR_MASK;
        out.conditionValue.v6AddrMask = &values.v6.emplace_back(m);
      }
      break;
    }
  }
  return out;
}

Result<std::wstring> programPath() {
  std::wstring path(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // On a path that does not fit, the call returns the buffer size, so that counts as a failure too
  // and a cut-off path never becomes the application id.
  if (n == 0 || n >= path.size()) return LastWindowsError("the service's own path");
  path.resize(n);
  return path;
}

}  // namespace

const GUID& LayerKey(Layer l) {
  switch (l) {
    case Layer::ConnectV4: return kLayerAleAuthConnectV4;
    case Layer::ConnectV6: return kLayerAleAuthConnectV6;
    case Layer::AcceptV4: return kLayerAleAuthRecvAcceptV4;
    case Layer::AcceptV6: return kLayerAleAuthRecvAcceptV6;
  }
  // Reached only by a value outside the four cases.
  return kLayerAleAuthConnectV4;
}

Result<std::unique_ptr<Session>> Session::Open(bool dynamic) {
  FWPM_SESSION0 session{};
  session.displayData.name = const_cast<wchar_t*>(L"Orvanta");
  session.flags = dynamic ? kSessionFlagDynamic : 0;
  HANDLE engine = nullptr;
  if (DWORD rc = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine); rc != ERROR_SUCCESS) {
    return WindowsError(rc, "open the filtering engine");
  }
  return std::unique_ptr<Session>(new Session(engine, dynamic));
}

Session::~Session() { FwpmEngineClose0(engine_); }

// An error from `body` aborts, so when a Clear is followed by a failing Add the old filters stay
// in force. The transaction belongs to this engine handle, so `body` has to make its changes
// through the same Session.
Error Session::Transaction(const std::function<Error()>& body) {
  if (DWORD rc = FwpmTransactionBegin0(engine_, 0); rc != ERROR_SUCCESS) return WindowsError(rc, "begin transaction");
  if (Error e = body()) {
    FwpmTransactionAbort0(engine_);
    return e;
  }
  if (DWORD rc = FwpmTransactionCommit0(engine_); rc != ERROR_SUCCESS) return WindowsError(rc, "commit filters");
  return {};
}

// The sublayer goes in first because each filter names it by key. A failure returns at once with
// the earlier additions made, so callers run this inside Transaction to have them undone.
Error Session::Add(const Sublayer& sub, const std::vector<Rule>& rules) {
  FWPM_SUBLAYER0 sublayer{};
  sublayer.subLayerKey = sub.key;
  sublayer.displayData.name = const_cast<wchar_t*>(sub.name);
  sublayer.flags = dynamic_ ? 0 : kSublayerFlagPersistent;
  sublayer.weight = sub.weight;
  // A sublayer already there is used as it stands, with the weight and flags it was created with.
  if (DWORD rc = FwpmSubLayerAdd0(engine_, &sublayer, nullptr); rc != ERROR_SUCCESS && rc != kErrorAlreadyExists) {
    return WindowsError(rc, "add sublayer");
  }

  auto path = programPath();
  if (!path) return path.error();
  ConditionValues values;
  if (DWORD rc = FwpmGetAppIdFromFileName0(path->c_str(), &values.appId); rc != ERROR_SUCCESS) {
    return WindowsError(rc, "the service's application id");
  }
  // Frees the blob on every return from here on, including a failed filter add; until then the
  // conditions point at it.
  struct FreeAppId {
    FWP_BYTE_BLOB*& blob;
    ~FreeAppId() { FwpmFreeMemory0(reinterpret_cast<void**>(&blob)); }
  } freeAppId{values.appId};

  for (const Rule& rule : rules) {
    std::vector<FWPM_FILTER_CONDITION0> conditions;
    // Conditions on different fields must all hold, while several on the same field are
    // alternatives: two remote ports in one rule match either port.
    for (const auto& c : rule.conditions) conditions.push_back(condition(c, values));
    std::wstring name(rule.name.begin(), rule.name.end());  // ASCII
    FWPM_FILTER0 filter{};
    filter.displayData.name = name.data();
    filter.flags = (dynamic_ ? 0 : kFilterFlagPersistent) | (rule.hard ? kFilterFlagClearActionRight : 0);
    filter.layerKey = LayerKey(rule.layer);
    filter.subLayerKey = sub.key;
    filter.weight.type = FWP_UINT8;
    // An 8-bit weight selects one of sixteen ranges, 0 to 15, and the system chooses the exact
    // weight within it, so rule.weight must not exceed 15.
    filter.weight.uint8 = rule.weight;
    filter.numFilterConditions = static_cast<UINT32>(conditions.size());
    // A rule without conditions matches everything at its layer.
    filter.filterCondition = conditions.empty() ? nullptr : conditions.data();
    filter.action.type = rule.action == Action::Permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
    // The new filter's id is not kept, since Clear finds filters by their sublayer key.
    if (DWORD rc = FwpmFilterAdd0(engine_, &filter, nullptr, nullptr); rc != ERROR_SUCCESS) {
      return WindowsError(rc, "add filter \"" + rule.name + "\"");
    }
  }
  return {};
}

// Only the layers in kLayers are searched. A rule on a layer missing from that list would survive
// here, and DeleteSublayer would then fail because the sublayer is still in use.
Result<int> Session::Clear(const Sublayer& sub) {
  // Listed per layer first, deleted after: deleting while enumerating is not
  // promised to work.
  std::vector<UINT64> ids;
  for (Layer layer : kLayers) {
    FWPM_FILTER_ENUM_TEMPLATE0 tmpl{};
    tmpl.layerKey = LayerKey(layer);
    tmpl.enumType = FWP_FILTER_ENUM_OVERLAPPING;
    // With every action bit set and no conditions in the template, the listing covers permits and
    // blocks alike, other programs' filters included; the key comparison below picks out ours.
    tmpl.actionMask = 0xFFFFFFFF;
    HANDLE en = nullptr;
    if (DWORD rc = FwpmFilterCreateEnumHandle0(engine_, &tmpl, &en); rc != ERROR_SUCCESS) {
      return WindowsError(rc, "list filters");
    }
    for (;;) {
      FWPM_FILTER0** entries = nullptr;
      UINT32 n = 0;
      if (DWORD rc = FwpmFilterEnum0(engine_, en, 256, &entries, &n); rc != ERROR_SUCCESS) {
        FwpmFilterDestroyEnumHandle0(engine_, en);
        return WindowsError(rc, "list filters");
      }
      for (UINT32 i = 0; i < n; ++i) {
        if (IsEqualGUID(entries[i]->subLayerKey, sub.key)) ids.push_back(entries[i]->filterId);
      }
      if (entries) FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
      // A short batch is the last one: 300 filters come as 256 and 44, while exactly 256 take one
      // more call that returns none.
      if (n < 256) break;
    }
    FwpmFilterDestroyEnumHandle0(engine_, en);
  }
  for (UINT64 id : ids) {
    // A failure leaves the earlier deletions made, so here too the surrounding transaction is what
    // restores them.
    if (DWORD rc = FwpmFilterDeleteById0(engine_, id); rc != ERROR_SUCCESS) return WindowsError(rc, "delete filter");
  }
  return static_cast<int>(ids.size());
}

Error Session::DeleteSublayer(const Sublayer& sub) {
  DWORD rc = FwpmSubLayerDeleteByKey0(engine_, &sub.key);
  // Accepting a missing sublayer lets removal run where no table was ever installed.
  if (rc != ERROR_SUCCESS && rc != kErrorSublayerNotFound) return WindowsError(rc, "delete sublayer");
  return {};
}

}  // namespace orv::engine::wfp
