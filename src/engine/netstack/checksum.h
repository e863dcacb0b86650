// The Internet checksum (RFC 1071) and its incremental update (RFC 1624), on
// 16-bit words read big-endian, as they sit in a packet.
#pragma once

#include <cstdint>
#include <span>

namespace orv::engine::netstack {

// Adds `bytes` as 16-bit words to a running sum; an odd last byte is padded
// with zero, so only the last piece of a checksummed range may be odd.
std::uint64_t SumWords(std::span<const std::uint8_t> bytes, std::uint64_t sum = 0);

// The sum folded to 16 bits with end-around carry.
std::uint16_t Fold(std::uint64_t sum);

// The checksum field value for data whose words (the field taken as zero)
// add up to `sum`.
inline std::uint16_t Finish(std::uint64_t sum) { return static_cast<std::uint16_t>(~Fold(sum)); }

// The pseudo-header's share of a TCP, UDP or ICMPv6 checksum: both addresses
// (4 or 16 bytes each), the protocol and the transport length.
std::uint64_t PseudoHeaderSum(std::span<const std::uint8_t> source, std::span<const std::uint8_t> destination,
                              std::uint8_t protocol, std::uint32_t length);

// The checksum after the covered words `before` were replaced by `after`
// (same even length, at an even offset of the covered data): RFC 1624, eqn. 3.
std::uint16_t UpdateChecksum(std::uint16_t checksum, std::span<const std::uint8_t> before,
                             std::span<const std::uint8_t> after);

}  // namespace orv::engine::netstack
