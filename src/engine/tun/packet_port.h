// The packet side of an adapter: whole IP packets in and out. The tun
// inbound reads every packet through it and writes its answers back; each
// platform's adapter supplies one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <asio.hpp>

#include "base/error.h"
#include "engine/netstack/packet.h"

namespace orv::engine {

// What an adapter that offloads segmentation and checksums says of a packet
// beside its bytes: it may be one large TCP segment the kernel cuts (or has
// not yet cut) into MTU-sized ones, and its transport checksum may hold only
// the pseudo-header's sum. A packet rewritten in place (its headers keep
// their sizes) is written back with the offload it was read with; a packet
// made anew goes with the default, a complete one.
struct PacketOffload {
  netstack::TransportChecksum checksum = netstack::TransportChecksum::kComplete;
  std::array<std::uint8_t, 10> adapterHeader{};  // the adapter's own description, as read
};

struct ReadPacket {
  std::span<std::uint8_t> bytes;
  PacketOffload offload;
};

class PacketPort {
 public:
  virtual ~PacketPort() = default;
  // Reads the next packet into `buf` (room for the largest packet and the
  // adapter's description of it); an error once the port is closed or broken.
  virtual asio::awaitable<Result<ReadPacket>> Read(std::span<std::uint8_t> buf) = 0;
  // Hands one packet to the adapter without waiting; a packet the adapter
  // cannot take now is dropped, as a full link would.
  virtual void Write(std::span<const std::uint8_t> packet, const PacketOffload& offload) = 0;
  void Write(std::span<const std::uint8_t> packet) { Write(packet, PacketOffload{}); }
  virtual void Close() = 0;
};

// A port over an adapter's non-blocking descriptor (on systems whose
// adapters are descriptors), which stays open: the adapter owns it.
// `offloadHeader`: every packet on it comes and goes after a virtio-net
// header (the adapter was made with IFF_VNET_HDR).
std::unique_ptr<PacketPort> MakeDescriptorPacketPort(const asio::any_io_executor& ex, int fd, bool offloadHeader);

}  // namespace orv::engine
