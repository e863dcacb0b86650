/*
 * Splits the checksum into an unfolded sum that can be built piece by piece and a final fold, with
 * the 64-bit total holding the carries until then.
 */
#include "engine/netstack/checksum.h"

namespace orv::engine::netstack {

std::uint64_t SumWords(std::span<const std::uint8_t> bytes, std::uint64_t sum) {
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += (std::uint32_t{bytes[i]} << 8) | bytes[i + 1];
  // Bytes 01 02 03 give 0x0102 + 0x0300 = 0x0402.
  if (i < bytes.size()) sum += std::uint32_t{bytes[i]} << 8;
  return sum;
}

// One pass may carry again: 0x1FFFF gives 0x10000, then 1.
std::uint16_t Fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::uint64_t PseudoHeaderSum(std::span<const std::uint8_t> source, std::span<const std::uint8_t> destination,
                              std::uint8_t protocol, std::uint32_t length) {
  std::uint64_t sum = SumWords(destination, SumWords(source));
  // The length is 32 bits wide, so it enters as two 16-bit words.
  return sum + protocol + (length >> 16) + (length & 0xffff);
}

std::uint16_t UpdateChecksum(std::uint16_t checksum, std::span<const std::uint8_t> before,
                             std::span<const std::uint8_t> after) {
  // HC' = ~(~HC + ~m + m'): subtracting the old words is adding their complements.
  std::uint64_t sum = static_cast<std::uint16_t>(~checksum);
  for (std::size_t i = 0; i + 1 < before.size(); i += 2) {
    sum += static_cast<std::uint16_t>(~((std::uint32_t{before[i]} << 8) | before[i + 1]));
  }
  sum = SumWords(after, sum);
  return Finish(sum);
}

}  // namespace orv::engine::netstack
