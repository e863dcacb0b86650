// A packet port carrying whole datagrams over an adapter of a given MTU:
// what an app's kernel cut into fragments is read back whole (the read loop
// parses only whole packets), and a packet made here larger than the MTU
// (a flow's large answer, a DNS answer) is written as fragments, as the
// app's host would get it from a link of that MTU. TCP segments the
// adapter's offload describes pass as they are: the adapter cuts those.
#pragma once

#include <memory>

#include "engine/tun/packet_port.h"

namespace orv::engine {

std::unique_ptr<PacketPort> MakeFragmentPort(std::unique_ptr<PacketPort> inner, std::size_t mtu);

}  // namespace orv::engine
