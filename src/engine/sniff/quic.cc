// QUIC client Initials (RFC 9000 section 17.2.2, RFC 9001 section 5): the
// CRYPTO frames of the Initials a client sent, reassembled by offset into the
// ClientHello they carry.
#include <algorithm>
#include <optional>
#include <vector>

#include "engine/sniff/client_hello.h"
#include "engine/sniff/host_name.h"
#include "engine/sniff/quic_protection.h"
#include "engine/sniff/sniff.h"
#include "engine/sniff/wire.h"

namespace orv::engine::sniff {

namespace {

// Servers drop client Initials in smaller datagrams (RFC 9000 section 14.1).
constexpr std::size_t kMinInitialDatagram = 1200;
constexpr std::size_t kMaxDatagram = 65535;
constexpr std::size_t kCryptoCap = 64 * 1024;
// A client's first Initial has a connection ID of its own choosing, at least
// 8 bytes (RFC 9000 section 7.2); none is over 20.
constexpr std::size_t kMinClientDcid = 8;
constexpr std::size_t kMaxCid = 20;
constexpr std::size_t kMaxPacketNumberSize = 4;

constexpr std::uint8_t kLongHeader = 0x80;
constexpr std::uint8_t kReservedBits = 0x0c;

constexpr std::uint8_t kPadding = 0x00;
constexpr std::uint8_t kPing = 0x01;
constexpr std::uint8_t kAck = 0x02;
constexpr std::uint8_t kAckEcn = 0x03;
constexpr std::uint8_t kCrypto = 0x06;

struct LongPacket {
  const QuicVersion* version;
  bool initial;
  std::span<const std::uint8_t> dcid;
  std::size_t pn_offset;                // from the packet's first byte
  std::span<const std::uint8_t> bytes;  // the first byte to the end its Length gives
};

// The long-header packet at the start of `bytes`, of a version we read and a
// type with a Length field (Initial, 0-RTT, Handshake). nullopt for anything
// else: a short header, a Retry, padding after the last packet, or junk.
std::optional<LongPacket> ParseLongPacket(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  std::uint8_t first = r.U8();
  auto version = FindQuicVersion(static_cast<std::uint32_t>(r.Uint(4)));
  auto dcid = r.Prefixed(1);
  auto scid = r.Prefixed(1);
  if (!r.ok() || !(first & kLongHeader) || !version || dcid.size() > kMaxCid || scid.size() > kMaxCid) {
    return std::nullopt;
  }
  std::uint8_t type = (first >> 4) & 3;
  bool initial = type == version->initial_type;
  bool retry = type == ((version->initial_type + 3) & 3);
  if (initial) r.Bytes(r.Varint());  // token
  std::uint64_t length = r.Varint();
  if (retry || !r.ok() || length > r.remaining()) return std::nullopt;
  return LongPacket{version, initial, dcid, r.position(), bytes.first(r.position() + length)};
}

// RFC 9000 appendix A.3, written so that nothing underflows.
std::uint64_t DecodePacketNumber(std::int64_t largest, std::uint64_t truncated, unsigned bits) {
  std::uint64_t expected = static_cast<std::uint64_t>(largest + 1);
  std::uint64_t window = std::uint64_t{1} << bits;
  std::uint64_t half = window / 2;
  std::uint64_t candidate = (expected & ~(window - 1)) | truncated;
  if (candidate + half <= expected && candidate < (std::uint64_t{1} << 62) - window) return candidate + window;
  if (candidate > expected + half && candidate >= window) return candidate - window;
  return candidate;
}

}  // namespace

struct QuicSniffer::Flow {
  // What became of one Initial packet.
  enum class Outcome {
    kTaken,
    kPassedOver,  // does not decrypt: not the client's, or damaged
    kRefused,     // decrypted, but holds what a client's Initial does not
  };

  Sniffed Take(std::span<const std::uint8_t> datagram);
  Outcome TakeInitial(const LongPacket& packet);
  bool TakeFrames(std::span<const std::uint8_t> plaintext);
  bool TakeCrypto(std::uint64_t offset, std::span<const std::uint8_t> data);
  Sniffed Judge() const;

  Sniffed last;  // the final verdict, once done
  bool done = false;
  bool keyed = false;  // a first Initial decrypted: version, dcid and keys are the flow's
  const QuicVersion* version = nullptr;
  std::vector<std::uint8_t> dcid;
  InitialKeys keys;
  std::int64_t largest_pn = -1;
  std::vector<std::uint8_t> crypto;  // CRYPTO data by offset
  std::vector<bool> have;            // which bytes of `crypto` arrived
};

Sniffed QuicSniffer::Flow::Take(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kMinInitialDatagram || datagram.size() > kMaxDatagram) {
    return keyed ? NeedMore() : NotThis();
  }
  bool took = false;
  std::size_t pos = 0;
  while (pos < datagram.size()) {
    auto packet = ParseLongPacket(datagram.subspan(pos));
    if (!packet) break;
    pos += packet->bytes.size();
    // Coalesced packets share the first one's connection ID (RFC 9000
    // section 12.2), and a flow's datagrams its version and connection ID.
    if (keyed && (packet->version != version || !std::ranges::equal(packet->dcid, dcid))) break;
    if (!packet->initial) continue;
    if (!keyed) {
      if (packet->dcid.size() < kMinClientDcid) return NotThis();
      version = packet->version;
      dcid.assign(packet->dcid.begin(), packet->dcid.end());
      if (!DeriveClientInitialKeys(*version, dcid, keys)) return NotThis();
    }
    switch (TakeInitial(*packet)) {
      case Outcome::kTaken:
        keyed = took = true;
        break;
      case Outcome::kPassedOver:
        if (!keyed) return NotThis();
        break;
      case Outcome::kRefused:
        return NotThis();
    }
  }
  if (!keyed) return NotThis();
  return took ? Judge() : NeedMore();
}

QuicSniffer::Flow::Outcome QuicSniffer::Flow::TakeInitial(const LongPacket& packet) {
  // The sample starts 4 bytes past the packet number's start whatever its size.
  std::size_t pn_offset = packet.pn_offset;
  if (packet.bytes.size() < pn_offset + kMaxPacketNumberSize + kQuicSampleSize) return Outcome::kPassedOver;
  std::array<std::uint8_t, 5> mask{};
  auto sample = packet.bytes.subspan(pn_offset + kMaxPacketNumberSize).first<kQuicSampleSize>();
  if (!HeaderProtectionMask(keys, sample, mask)) return Outcome::kPassedOver;
  std::vector<std::uint8_t> header(packet.bytes.begin(), packet.bytes.begin() + pn_offset + kMaxPacketNumberSize);
  header[0] ^= mask[0] & 0x0f;
  std::size_t pn_size = (header[0] & 3) + 1;
  header.resize(pn_offset + pn_size);
  std::uint64_t truncated = 0;
  for (std::size_t i = 0; i < pn_size; ++i) {
    header[pn_offset + i] ^= mask[1 + i];
    truncated = (truncated << 8) | header[pn_offset + i];
  }
  std::uint64_t pn = DecodePacketNumber(largest_pn, truncated, static_cast<unsigned>(8 * pn_size));
  std::vector<std::uint8_t> plaintext;
  if (!OpenPayload(keys, pn, header, packet.bytes.subspan(pn_offset + pn_size), plaintext)) {
    return Outcome::kPassedOver;
  }
  // Reserved bits set, or no frame at all, are protocol violations (RFC 9000
  // sections 17.2 and 12.4).
  if ((header[0] & kReservedBits) != 0 || plaintext.empty() || !TakeFrames(plaintext)) return Outcome::kRefused;
  largest_pn = std::max(largest_pn, static_cast<std::int64_t>(pn));
  return Outcome::kTaken;
}

// Frames an Initial may carry (RFC 9000 section 12.4) less CONNECTION_CLOSE,
// which no client opening a connection sends. Every type here fits one byte,
// and types must be encoded minimally, so a longer encoding is refused too.
bool QuicSniffer::Flow::TakeFrames(std::span<const std::uint8_t> plaintext) {
  Reader r(plaintext);
  while (r.ok() && !r.empty()) {
    std::uint8_t type = r.U8();
    switch (type) {
      case kPadding:
      case kPing:
        break;
      case kAck:
      case kAckEcn: {
        r.Varint();  // largest acknowledged
        r.Varint();  // delay
        std::uint64_t ranges = r.Varint();
        r.Varint();  // first range
        // Each range takes at least two bytes, so a huge count ends with the buffer.
        for (std::uint64_t i = 0; i < ranges && r.ok(); ++i) {
          r.Varint();
          r.Varint();
        }
        if (type == kAckEcn) {
          r.Varint();
          r.Varint();
          r.Varint();
        }
        break;
      }
      case kCrypto: {
        std::uint64_t offset = r.Varint();
        auto data = r.Bytes(r.Varint());
        if (!r.ok() || !TakeCrypto(offset, data)) return false;
        break;
      }
      default:
        return false;
    }
  }
  return r.ok();
}

// Overlaps must agree: data that differs at an offset leaves it to the server
// which copy counts, and we do not guess (RFC 9000 section 19.6).
bool QuicSniffer::Flow::TakeCrypto(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (offset > kCryptoCap || data.size() > kCryptoCap - offset) return false;
  std::size_t start = static_cast<std::size_t>(offset);
  std::size_t end = start + data.size();
  if (crypto.size() < end) {
    crypto.resize(end);
    have.resize(end);
  }
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (have[start + i] && crypto[start + i] != data[i]) return false;
    crypto[start + i] = data[i];
    have[start + i] = true;
  }
  return true;
}

Sniffed QuicSniffer::Flow::Judge() const {
  auto contiguous = static_cast<std::size_t>(std::find(have.begin(), have.end(), false) - have.begin());
  return SniffClientHello(std::span(crypto).first(contiguous), kCryptoCap);
}

QuicSniffer::QuicSniffer() = default;
QuicSniffer::~QuicSniffer() = default;
QuicSniffer::QuicSniffer(QuicSniffer&&) noexcept = default;
QuicSniffer& QuicSniffer::operator=(QuicSniffer&&) noexcept = default;

Sniffed QuicSniffer::Offer(std::span<const std::uint8_t> datagram) {
  if (!flow_) flow_ = std::make_unique<Flow>();
  Flow& f = *flow_;
  if (f.done) return f.last;
  Sniffed s = f.Take(datagram);
  if (s.verdict != Verdict::kNeedMore) {
    f.done = true;
    f.last = s;
    f.crypto = {};
    f.have = {};
  }
  return s;
}

Sniffed SniffQuic(std::span<const std::uint8_t> datagram) { return QuicSniffer().Offer(datagram); }

}  // namespace orv::engine::sniff
