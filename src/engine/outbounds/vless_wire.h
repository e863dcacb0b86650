// VLESS version 0 on the wire: the request header, and the stream that
// carries the UDP command's length-prefixed packets.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/config/destination.h"
#include "engine/transport/stream.h"

namespace orv::engine::vless {

inline constexpr std::uint8_t kVersion = 0;
enum Command : std::uint8_t { kCommandTcp = 1, kCommandUdp = 2 };

// Version, user id, no addons, command, port, address.
std::string RequestHeader(const std::array<std::uint8_t, 16>& id, Command command, const Destination& dest);

// Datagrams over `transport` with the UDP command: each packet travels as a
// 2-byte big-endian length and the payload. `header` leaves with the first
// packet; the response header is stripped before the first packet is read.
StreamPtr MakePacketStream(StreamPtr transport, std::string header);

}  // namespace orv::engine::vless
