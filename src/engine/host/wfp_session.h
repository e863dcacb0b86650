// Our side of the Windows Filtering Platform: a session with the filtering
// engine, and the filter lists of kill_switch_rules.h put into a sublayer of
// ours and taken out again, each change in one transaction. Windows only.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "engine/host/kill_switch_rules.h"

namespace orv::engine::wfp {

// A sublayer of ours. Its weight orders it among every sublayer of the
// system (the firewall's included): the heavier is arbitrated first.
struct Sublayer {
  GUID key;
  const wchar_t* name;
  UINT16 weight;
};

// The kill switch's filters: persistent, so a service that crashes leaves
// the block in place.
extern const Sublayer kKillSwitchSublayer;
// The listener's permit: in a dynamic session, gone with the process.
extern const Sublayer kListenerSublayer;
// The DNS guard: in a dynamic session of its own, gone with the process.
extern const Sublayer kDnsGuardSublayer;

// FWPM_LAYER_ALE_AUTH_CONNECT_V4/V6 and FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4/V6.
const GUID& LayerKey(Layer l);
inline constexpr Layer kLayers[] = {Layer::ConnectV4, Layer::ConnectV6, Layer::AcceptV4, Layer::AcceptV6};

class Session {
 public:
  // A dynamic session's objects go when it closes or its process ends; the
  // objects of any other are persistent (they outlive the process and a
  // restart of the system) and must be deleted by us.
  static Result<std::unique_ptr<Session>> Open(bool dynamic);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs `body` in one transaction: every change it makes or none.
  Error Transaction(const std::function<Error()>& body);
  // Adds `rules` to `sublayer`, adding the sublayer first when missing.
  Error Add(const Sublayer& sublayer, const std::vector<Rule>& rules);
  // Deletes every filter in `sublayer`; how many there were.
  Result<int> Clear(const Sublayer& sublayer);
  // Deletes `sublayer`, which must hold no filter; a missing one is no error.
  Error DeleteSublayer(const Sublayer& sublayer);

 private:
  Session(HANDLE engine, bool dynamic) : engine_(engine), dynamic_(dynamic) {}
  HANDLE engine_;
  bool dynamic_;
};

}  // namespace orv::engine::wfp
