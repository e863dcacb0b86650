// Packets made here to write into the adapter: UDP datagrams coming back from
// a flow, answers to pings, and TCP resets. Each is a complete IPv4 or IPv6 packet with
// its checksums, written into a caller's vector so a loop can reuse it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "engine/netstack/packet.h"

namespace orv::engine::netstack {

// The most payload one UDP packet can carry: the IPv4 total length, the IPv6
// payload length and the UDP length are all 16 bits.
inline constexpr std::size_t kMaxUdpPayloadV4 = 65535 - kIpv4HeaderSize - kUdpHeaderSize;
inline constexpr std::size_t kMaxUdpPayloadV6 = 65535 - kUdpHeaderSize;

// A UDP packet from `from` to `to` (same family) carrying `payload`.
Error BuildUdpPacket(const Endpoint& from, const Endpoint& to, std::span<const std::uint8_t> payload,
                     std::vector<std::uint8_t>& out);

// The UDP packet answering `request`: its endpoints swapped, `payload` in it.
Error BuildUdpReply(const Packet& request, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);

// The echo reply to an ICMP or ICMPv6 echo request: addresses swapped, the
// same identifier, sequence number and data. Options and extension headers of
// the request are not carried over.
Error BuildEchoReply(const Packet& request, std::vector<std::uint8_t>& out);

// The reset refusing a TCP segment (a connection that cannot be opened, a
// segment of no known connection): endpoints swapped, numbered as RFC 9293
// asks so the sender takes it. A reset is never answered.
Error BuildTcpReset(const Packet& request, std::vector<std::uint8_t>& out);

}  // namespace orv::engine::netstack
