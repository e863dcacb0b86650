/*
 * Defines the GUIDs that place filters in the Filtering Platform, and maps each Layer to its own.
 * Code using them goes through LayerKey, since the layer constants are private here.
 */
#include "engine/host/kill_switch_keys.h"

namespace orv::engine::wfp {
namespace {

// The documented identifiers MinGW's headers lack.
constexpr GUID kLayerAleAuthConnectV4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerAleAuthConnectV6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kLayerAleAuthRecvAcceptV4 = {0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID kLayerAleAuthRecvAcceptV6 = {0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};

}  // namespace

const GUID kSublayer = {0x7f757542, 0x6490, 0x4254, {0xb6, 0xfa, 0x98, 0xcd, 0xf7, 0xb4, 0x62, 0xe0}};

// The reference is to a constant that lives as long as the program, so callers may keep its
// address.
const GUID& LayerKey(Layer l) {
  switch (l) {
    case Layer::ConnectV4: return kLayerAleAuthConnectV4;
    case Layer::ConnectV6: return kLayerAleAuthConnectV6;
    case Layer::AcceptV4: return kLayerAleAuthRecvAcceptV4;
    case Layer::AcceptV6: return kLayerAleAuthRecvAcceptV6;
  }
  // Reached only by a value outside the four enumerators.
  return kLayerAleAuthConnectV4;
}

}  // namespace orv::engine::wfp
