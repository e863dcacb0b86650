// The packet side of a Wintun session: a PacketPort over its two rings.
// Reads wait on the session's read event through the executor, so the tun
// inbound runs on Windows exactly as it does over a descriptor. Windows only.
#pragma once

#include <memory>

#include "engine/tun/packet_port.h"
#include "engine/tun/wintun.h"

namespace orv::engine {

// The port keeps `session` (and so the adapter's rings) alive until it goes.
Result<std::unique_ptr<PacketPort>> MakeWintunPacketPort(const asio::any_io_executor& ex,
                                                         std::shared_ptr<WintunSession> session);

}  // namespace orv::engine
