// Inputs made by hand for the sniffer's tests and fuzzer: hex, QUIC varints,
// CRYPTO frames, TLS records around a handshake, and client Initials sealed the
// way a client seals them (RFC 9001 section 5). The sealing takes its keys and
// mask from the code under test; the RFC's own vectors check those on their own.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/sniff/quic_protection.h"

namespace orv::engine::sniff::craft {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;  // spaces and line breaks of the RFC's layout
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline void Append(Bytes& to, std::span<const std::uint8_t> bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

inline void AppendUint(Bytes& to, std::uint64_t v, std::size_t size) {
  for (std::size_t i = size; i-- > 0;) to.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The shortest encoding, as RFC 9000 section 16 prefers.
inline void AppendVarint(Bytes& to, std::uint64_t v) {
  if (v < 0x40) return AppendUint(to, v, 1);
  if (v < 0x4000) return AppendUint(to, 0x4000 | v, 2);
  if (v < 0x40000000) return AppendUint(to, 0x80000000 | v, 4);
  AppendUint(to, 0xc000000000000000 | v, 8);
}

inline Bytes CryptoFrame(std::uint64_t offset, std::span<const std::uint8_t> data) {
  Bytes f = {0x06};
  AppendVarint(f, offset);
  AppendVarint(f, data.size());
  Append(f, data);
  return f;
}

// `handshake` framed as TLS handshake records, cut at each of `cuts` (offsets
// into `handshake`, ascending).
inline Bytes Records(std::span<const std::uint8_t> handshake, std::vector<std::size_t> cuts = {}) {
  cuts.push_back(handshake.size());
  Bytes out;
  std::size_t from = 0;
  for (std::size_t to : cuts) {
    out.insert(out.end(), {22, 3, 1});
    AppendUint(out, to - from, 2);
    Append(out, handshake.subspan(from, to - from));
    from = to;
  }
  return out;
}

inline const Bytes kRfcDcid = Hex("8394c8f03e515708");

struct Initial {
  std::uint32_t version = 1;
  Bytes dcid = kRfcDcid;
  std::uint64_t pn = 0;
  std::size_t pn_size = 4;
  Bytes frames;
  std::size_t min_size = 1200;  // padded with PADDING frames up to this
};

inline Bytes Seal(const Initial& initial) {
  const QuicVersion* version = FindQuicVersion(initial.version);
  InitialKeys keys;
  if (!version || !DeriveClientInitialKeys(*version, initial.dcid, keys)) return {};
  Bytes header = {static_cast<std::uint8_t>(0xc0 | version->initial_type << 4 | (initial.pn_size - 1))};
  AppendUint(header, initial.version, 4);
  header.push_back(static_cast<std::uint8_t>(initial.dcid.size()));
  Append(header, initial.dcid);
  header.push_back(0);  // no source connection ID
  header.push_back(0);  // no token
  Bytes plain = initial.frames;
  // Length in two bytes as clients write it, in four when it does not fit.
  std::size_t length_size = plain.size() + initial.pn_size + kQuicTagSize < 0x4000 ? 2 : 4;
  // The header protection sample needs 4 bytes past the packet number's start.
  std::size_t fixed = header.size() + length_size + initial.pn_size + kQuicTagSize;
  std::size_t size = std::max({initial.min_size, fixed + plain.size(), fixed + 4 - initial.pn_size});
  plain.resize(size - fixed);
  AppendUint(header, (length_size == 2 ? 0x4000 : 0x80000000) | (initial.pn_size + plain.size() + kQuicTagSize),
             length_size);
  std::size_t pn_offset = header.size();
  AppendUint(header, initial.pn, initial.pn_size);

  auto nonce = PacketNonce(keys, initial.pn);
  Bytes sealed(plain.size() + kQuicTagSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, keys.key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, nullptr, &n, header.data(), static_cast<int>(header.size()));
  EVP_EncryptUpdate(ctx, sealed.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, sealed.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kQuicTagSize, sealed.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);

  Bytes packet = header;
  Append(packet, sealed);
  std::array<std::uint8_t, 5> mask{};
  HeaderProtectionMask(keys, std::span(packet).subspan(pn_offset + 4).first<kQuicSampleSize>(), mask);
  packet[0] ^= mask[0] & 0x0f;
  for (std::size_t i = 0; i < initial.pn_size; ++i) packet[pn_offset + i] ^= mask[1 + i];
  return packet;
}

}  // namespace orv::engine::sniff::craft
