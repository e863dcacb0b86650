// The ClientHello that TLS over TCP carries in records and QUIC in CRYPTO
// frames: the same handshake message, parsed once here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/sniff/sniff.h"

namespace orv::engine::sniff {

// `handshake` is the handshake stream from its first byte, possibly only a
// prefix of it. kNeedMore while it is shorter than the first message's length
// says; kNotThis when that message is not a ClientHello, is longer than `cap`
// bytes with its header, is malformed or has no host_name server_name.
Sniffed SniffClientHello(std::span<const std::uint8_t> handshake, std::size_t cap);

}  // namespace orv::engine::sniff
