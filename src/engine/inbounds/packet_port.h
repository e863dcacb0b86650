// The packet side of an adapter: whole IP packets in and out. The tun
// inbound reads every packet through it and writes its answers back; each
// platform's adapter supplies one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <asio.hpp>

#include "base/error.h"

namespace orv::engine {

class PacketPort {
 public:
  virtual ~PacketPort() = default;
  // Reads the next packet into `buf` and returns its size; an error once
  // the port is closed or broken.
  virtual asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf) = 0;
  // Hands one packet to the adapter without waiting; a packet the adapter
  // cannot take now is dropped, as a full link would.
  virtual void Write(std::span<const std::uint8_t> packet) = 0;
  virtual void Close() = 0;
};

// A port over an adapter's non-blocking descriptor (on systems whose
// adapters are descriptors), which stays open: the adapter owns it.
std::unique_ptr<PacketPort> MakeDescriptorPacketPort(const asio::any_io_executor& ex, int fd);

}  // namespace orv::engine
