// QUIC Initial packet protection as a server removes it (RFC 9001 section 5,
// RFC 9369 section 3.3): keys from the client's Destination Connection ID,
// AES-128-ECB header protection and AES-128-GCM payload protection.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace orv::engine::sniff {

inline constexpr std::size_t kQuicTagSize = 16;
inline constexpr std::size_t kQuicSampleSize = 16;

struct QuicVersion {
  std::uint32_t number;
  std::uint8_t initial_type;  // the long header's type bits of an Initial
  std::array<std::uint8_t, 20> salt;
  const char* key_label;
  const char* iv_label;
  const char* hp_label;
};

// Version 1 or version 2; nullptr for any other.
const QuicVersion* FindQuicVersion(std::uint32_t number);

struct InitialKeys {
  std::array<std::uint8_t, 16> key{};
  std::array<std::uint8_t, 12> iv{};
  std::array<std::uint8_t, 16> hp{};
};

// The keys protecting the client's Initial packets. False only when OpenSSL fails.
bool DeriveClientInitialKeys(const QuicVersion& version, std::span<const std::uint8_t> dcid, InitialKeys& out);

// The five mask bytes AES-128-ECB(hp, sample) gives.
bool HeaderProtectionMask(const InitialKeys& keys, std::span<const std::uint8_t, kQuicSampleSize> sample,
                          std::array<std::uint8_t, 5>& mask);

// The per-packet nonce: the IV with the packet number XORed into its end.
std::array<std::uint8_t, 12> PacketNonce(const InitialKeys& keys, std::uint64_t packet_number);

// Decrypts `sealed` (ciphertext then tag) authenticated with `header`. False
// when the tag does not match.
bool OpenPayload(const InitialKeys& keys, std::uint64_t packet_number, std::span<const std::uint8_t> header,
                 std::span<const std::uint8_t> sealed, std::vector<std::uint8_t>& plaintext);

}  // namespace orv::engine::sniff
