// Copies bytes both ways between two streams until both directions end.
// A direction that ends passes the end on (half-close); from then on the
// other direction may be silent no longer than its own limit. A connection
// with no traffic for `idle` is closed.
#pragma once

#include <chrono>

#include "engine/transport/stream.h"

namespace orv::engine {

struct RelayLimits {
  std::chrono::seconds idle{300};
  std::chrono::seconds uplinkOnly{2};    // after the downlink ended
  std::chrono::seconds downlinkOnly{5};  // after the uplink ended
  // Per direction. Datagram streams need room for their largest packet.
  std::size_t bufferSize = 32 * 1024;
  // Move bytes between sockets in the kernel once both sides allow it.
  // Datagram relays copy in user space, where each read is one packet.
  bool inKernel = true;
};

// `client` is the side the connection came from, `remote` the outbound's.
asio::awaitable<void> Relay(Stream& client, Stream& remote, RelayLimits limits);

}  // namespace orv::engine
