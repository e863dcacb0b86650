// Copies bytes both ways between two streams until both directions end.
// A direction that ends passes the end on (half-close); from then on the
// other direction may be silent no longer than its own limit. A connection
// with no traffic for `idle` is closed.
//
// A direction holds nothing while it waits for bytes: it takes a splice pipe
// or a buffer from the process's pools when bytes arrive and gives it back
// once the burst is over, so an idle connection costs its two sockets.
#pragma once

#include <chrono>

#include "engine/transport/kernel_copy.h"
#include "engine/transport/page_buffer.h"
#include "engine/transport/resource_pool.h"
#include "engine/transport/stream.h"

namespace orv::engine {

using PipePool = ResourcePool<KernelPipe>;
using BufferPool = ResourcePool<PageBuffer>;

inline constexpr std::size_t kRelayBufferBytes = 32 * 1024;

// A relay's buffer: whole pages, not zeroed, so only the pages written cost
// memory, and given straight back when freed. Null when the system refuses.
std::unique_ptr<PageBuffer> NewRelayBuffer(std::size_t size);

// Shared by every relay of the process. Pipes: up to KernelPipe::PoolCeiling
// at once (a burst finding none copies through a buffer). Buffers, of
// kRelayBufferBytes: as many as are in use, a few kept for reuse.
PipePool& SharedPipePool();
BufferPool& SharedBufferPool();

struct RelayLimits {
  std::chrono::seconds idle{300};
  std::chrono::seconds uplinkOnly{2};    // after the downlink ended
  std::chrono::seconds downlinkOnly{5};  // after the uplink ended
  // Per direction. Datagram streams need room for their largest packet;
  // buffers of another size than kRelayBufferBytes are not pooled.
  std::size_t bufferSize = kRelayBufferBytes;
  // Move bytes between sockets in the kernel once both sides allow it.
  // Datagram relays copy in user space, where each read is one packet.
  bool inKernel = true;
  // Null: the shared pools.
  PipePool* pipes = nullptr;
  BufferPool* buffers = nullptr;
};

// `client` is the side the connection came from, `remote` the outbound's.
asio::awaitable<void> Relay(Stream& client, Stream& remote, RelayLimits limits);

}  // namespace orv::engine
