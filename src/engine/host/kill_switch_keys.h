// The Filtering Platform's keys of the kill switch: the layers its filters sit
// in and our sublayer, shared by installing it and describing it. Windows only.
#pragma once

#include <windows.h>

#include "engine/host/kill_switch_rules.h"

namespace orv::engine::wfp {

// Our sublayer, weighted above the system's own so our filters are
// arbitrated first.
extern const GUID kSublayer;

// FWPM_LAYER_ALE_AUTH_CONNECT_V4/V6 and FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4/V6.
const GUID& LayerKey(Layer l);

inline constexpr Layer kLayers[] = {Layer::ConnectV4, Layer::ConnectV6, Layer::AcceptV4, Layer::AcceptV6};

}  // namespace orv::engine::wfp
