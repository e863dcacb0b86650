/*
 * Validates a raw IP packet once, then reads and rewrites it in place. Parse works out where the
 * transport starts, how long it is and how long its header is, and the accessors index the buffer
 * by those results without checking bounds again. Address and port setters go through
 * replaceCovered, which swaps the bytes and corrects the affected checksums by the difference. A
 * packet whose field holds just the pseudo-header's sum keeps that form through such edits until
 * CompleteChecksum sums the segment.
 */
#include "engine/netstack/packet.h"

#include <algorithm>
#include <array>

#include "engine/netstack/checksum.h"

namespace orv::engine::netstack {

const Error ErrMalformedPacket = Error::New("malformed packet");
const Error ErrUnsupportedPacket = Error::New("unsupported packet");

namespace {

const Error errWrongFamily = Error::New("address of the other family");
const Error errNoPorts = Error::New("packet has no ports");

// IPv6 extension headers walked past, and the ones refused.
constexpr std::uint8_t kHopByHop = 0;
constexpr std::uint8_t kRouting = 43;
constexpr std::uint8_t kFragment = 44;
constexpr std::uint8_t kEsp = 50;
constexpr std::uint8_t kAh = 51;
constexpr std::uint8_t kDestinationOptions = 60;
// Real traffic carries one or two; more is someone probing the parser.
constexpr int kMaxExtensionHeaders = 8;

constexpr std::size_t kTcpMinHeaderSize = 20;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
void putBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

Error malformed(const char* what) { return Error::Wrap(std::string("malformed packet: ") + what, ErrMalformedPacket); }
Error unsupported(const char* what) {
  return Error::Wrap(std::string("unsupported packet: ") + what, ErrUnsupportedPacket);
}

}  // namespace

Result<Packet> Packet::Parse(std::span<std::uint8_t> bytes, TransportChecksum checksum) {
  if (bytes.empty()) return malformed("empty");
  Packet p;
  std::size_t offset = 0;
  std::size_t end = 0;
  switch (bytes[0] >> 4) {
    case 4: {
      if (bytes.size() < kIpv4HeaderSize) return malformed("short IPv4 header");
      // The low nibble counts 4-byte words: 0x45 means 5 * 4 = 20 bytes, and larger values mean
      // options follow.
      std::size_t headerSize = std::size_t{bytes[0] & 0x0fu} * 4;
      std::size_t total = be16(&bytes[2]);
      // Together with the next check this gives headerSize <= total <= bytes.size(), so the header
      // and its options lie inside the buffer and end - offset cannot underflow later.
      if (headerSize < kIpv4HeaderSize || headerSize > total) return malformed("IPv4 header length");
      if (total > bytes.size()) return malformed("IPv4 total length past the buffer");
      // More-fragments flag or an offset: ports are only in the first piece.
      if ((be16(&bytes[6]) & 0x3fff) != 0) return unsupported("IPv4 fragment");
      p.protocol_ = bytes[9];
      offset = headerSize;
      end = total;
      break;
    }
    case 6: {
      if (bytes.size() < kIpv6HeaderSize) return malformed("short IPv6 header");
      // Unlike the IPv4 total length, this field leaves out the fixed 40-byte header.
      end = kIpv6HeaderSize + be16(&bytes[4]);
      if (end > bytes.size()) return malformed("IPv6 payload length past the buffer");
      p.v6_ = true;
      std::uint8_t next = bytes[6];
      offset = kIpv6HeaderSize;
      // On each pass `next` is the type of the header at `offset`, and offset <= end holds. The
      // first type that is not an extension header ends the walk and becomes the protocol.
      for (int seen = 0;; ++seen) {
        if (next == kFragment) return unsupported("IPv6 fragment");
        if (next == kEsp || next == kAh) return unsupported("IPsec");
        if (next != kHopByHop && next != kRouting && next != kDestinationOptions) break;
        // Eight headers have been walked by now, so this refuses a ninth.
        if (seen == kMaxExtensionHeaders) return unsupported("too many IPv6 extension headers");
        if (next == kHopByHop && seen != 0) return malformed("hop-by-hop options not first");
        // Eight bytes is the smallest extension header; having them keeps the reads at offset,
        // offset + 1 and offset + 3 within the payload.
        if (end - offset < 8) return malformed("short IPv6 extension header");
        // The pseudo-header would need the routing header's final address.
        if (next == kRouting && bytes[offset + 3] != 0) return unsupported("IPv6 routing with segments left");
        // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 2 means 24.
        std::size_t size = (std::size_t{bytes[offset + 1]} + 1) * 8;
        if (size > end - offset) return malformed("IPv6 extension header past the payload");
        // Must be read before offset moves on, since the type of the following header is stored in
        // this one.
        next = bytes[offset];
        offset += size;
      }
      p.protocol_ = next;
      break;
    }
    default:
      return malformed("IP version");
  }

  std::size_t size = end - offset;
  std::size_t headerSize = 0;
  switch (p.protocol_) {
    case kProtoTcp:
      if (size < kTcpMinHeaderSize) return malformed("short TCP header");
      // The data offset is the upper nibble, in 4-byte words: 0x50 gives 20 bytes. Bounding it by
      // size lets payload() cut the header off without a check.
      headerSize = (std::size_t{bytes[offset + 12]} >> 4) * 4;
      if (headerSize < kTcpMinHeaderSize || headerSize > size) return malformed("TCP data offset");
      break;
    case kProtoUdp: {
      if (size < kUdpHeaderSize) return malformed("short UDP header");
      std::size_t udpSize = be16(&bytes[offset + 4]);
      if (udpSize < kUdpHeaderSize || udpSize > size) return malformed("UDP length");
      size = udpSize;  // what follows inside the IP length is padding, as kernels treat it
      headerSize = kUdpHeaderSize;
      break;
    }
    default:
      // ICMP inside the other family's packet is some other protocol to us.
      if (!p.icmp()) break;
      if (size < kIcmpHeaderSize) return malformed("short ICMP message");
      headerSize = kIcmpHeaderSize;
      break;
  }
  // The partial form exists for TCP and UDP alone, so the caller's hint is dropped for other
  // protocols and their checksums are treated as complete.
  p.pseudoHeaderOnly_ = checksum == TransportChecksum::kPseudoHeaderOnly && p.has_ports();
  // Cuts off whatever the buffer holds past the IP length. UDP padding stays in bytes_ but is
  // outside transport_size_.
  p.bytes_ = bytes.first(end);
  p.transport_offset_ = offset;
  p.transport_size_ = size;
  p.transport_header_size_ = headerSize;
  return p;
}

// Offsets are those of the fixed IP headers, so IPv4 options and IPv6 extension headers do not
// shift them. The span is writable even though the method is const, because the setters edit
// through it.
std::span<std::uint8_t> Packet::addressBytes(bool source) const {
  if (v6_) return bytes_.subspan(source ? 8 : 24, 16);
  return bytes_.subspan(source ? 12 : 16, 4);
}

IpAddress Packet::source() const {
  IpAddress a;
  a.v6 = v6_;
  auto b = addressBytes(true);
  // An IPv4 address fills four bytes and the other twelve stay zero, which matters because
  // IpAddress equality compares all sixteen.
  std::copy(b.begin(), b.end(), a.bytes.begin());
  return a;
}

IpAddress Packet::destination() const {
  IpAddress a;
  a.v6 = v6_;
  auto b = addressBytes(false);
  std::copy(b.begin(), b.end(), a.bytes.begin());
  return a;
}

std::uint16_t Packet::source_port() const { return has_ports() ? be16(&bytes_[transport_offset_]) : 0; }

std::uint16_t Packet::destination_port() const { return has_ports() ? be16(&bytes_[transport_offset_ + 2]) : 0; }

std::uint8_t Packet::tcp_flags() const {
  // Keeps the low six flag bits; the two above them, ECE and CWR, are dropped.
  return protocol_ == kProtoTcp ? static_cast<std::uint8_t>(bytes_[transport_offset_ + 13] & 0x3f) : 0;
}

bool Packet::icmp() const { return v6_ ? protocol_ == kProtoIcmpV6 : protocol_ == kProtoIcmp; }

std::uint8_t Packet::icmp_type() const { return icmp() ? bytes_[transport_offset_] : 0; }

std::uint8_t Packet::icmp_code() const { return icmp() ? bytes_[transport_offset_ + 1] : 0; }

// The argument says that the bytes concerned belong to the pseudo-header, as addresses do; it is
// not the pseudoHeaderOnly_ member. Returning 0 for "none" is unambiguous because a transport
// header always comes after an IP header.
std::size_t Packet::transportChecksumOffset(bool pseudoHeaderOnly) const {
  switch (protocol_) {
    case kProtoTcp:
      return transport_offset_ + 16;
    case kProtoUdp:
      if (!v6_ && be16(&bytes_[transport_offset_ + 6]) == 0) return 0;  // sent without checksum
      return transport_offset_ + 6;
    case kProtoIcmpV6:
      // ICMPv6 covers the addresses through the pseudo-header, so an address change must reach its
      // checksum. ICMPv4 has no pseudo-header and falls to the default.
      return pseudoHeaderOnly && icmp() ? transport_offset_ + 2 : 0;
    default:
      return 0;
  }
}

void Packet::replaceCovered(std::span<std::uint8_t> field, std::span<const std::uint8_t> value, bool address) {
  // The old bytes are saved before the overwrite, as the update needs both old and new values.
  // Sixteen bytes fit the largest field, an IPv6 address.
  std::array<std::uint8_t, 16> before{};
  std::copy(field.begin(), field.end(), before.begin());
  std::copy(value.begin(), value.end(), field.begin());
  auto old = std::span<const std::uint8_t>(before).first(field.size());
  // The IPv4 header has its own checksum over the addresses, apart from the transport's; IPv6 has
  // none.
  if (address && !v6_) putBe16(&bytes_[10], UpdateChecksum(be16(&bytes_[10]), old, value));
  std::size_t at = transportChecksumOffset(address);
  if (at == 0) return;
  // UpdateChecksum works on complemented values, so the field is inverted on the way in and out: a
  // stored sum of 0x1234 becomes 0x1238 when an address word goes from 1 to 5.
  if (pseudoHeaderOnly_) {
    // The sum itself, not its complement, and of the pseudo-header alone:
    // the ports are added when the checksum is finished.
    if (address) putBe16(&bytes_[at], static_cast<std::uint16_t>(~UpdateChecksum(static_cast<std::uint16_t>(~be16(&bytes_[at])), old, value)));
    return;
  }
  std::uint16_t sum = UpdateChecksum(be16(&bytes_[at]), old, value);
  // In UDP a computed 0 is sent as all ones: 0 means "no checksum".
  if (protocol_ == kProtoUdp && sum == 0) sum = 0xffff;
  putBe16(&bytes_[at], sum);
}

Error Packet::SetSourceAddress(const IpAddress& address) {
  // Also keeps the new value as long as the field it replaces, 4 or 16 bytes, which replaceCovered
  // relies on.
  if (address.v6 != v6_) return errWrongFamily;
  replaceCovered(addressBytes(true), std::span(address.bytes).first(v6_ ? 16 : 4), true);
  return {};
}

Error Packet::SetDestinationAddress(const IpAddress& address) {
  if (address.v6 != v6_) return errWrongFamily;
  replaceCovered(addressBytes(false), std::span(address.bytes).first(v6_ ? 16 : 4), true);
  return {};
}

Error Packet::SetSourcePort(std::uint16_t port) {
  if (!has_ports()) return errNoPorts;
  std::array<std::uint8_t, 2> value{};
  putBe16(value.data(), port);
  replaceCovered(bytes_.subspan(transport_offset_, 2), value, false);
  return {};
}

Error Packet::SetDestinationPort(std::uint16_t port) {
  if (!has_ports()) return errNoPorts;
  std::array<std::uint8_t, 2> value{};
  putBe16(value.data(), port);
  replaceCovered(bytes_.subspan(transport_offset_ + 2, 2), value, false);
  return {};
}

Error Packet::SetSource(const Endpoint& e) {
  // Both conditions are tested before anything is written, so a refused call leaves the packet
  // unchanged. They are the same ones the two setters test, so the address setter's result can be
  // ignored.
  if (e.address.v6 != v6_) return errWrongFamily;
  if (!has_ports()) return errNoPorts;
  SetSourceAddress(e.address);
  return SetSourcePort(e.port);
}

Error Packet::SetDestination(const Endpoint& e) {
  if (e.address.v6 != v6_) return errWrongFamily;
  if (!has_ports()) return errNoPorts;
  SetDestinationAddress(e.address);
  return SetDestinationPort(e.port);
}

// Sums the data with the checksum field in place: a right checksum is the complement of the rest,
// and 0x1234 + 0xEDCB = 0xFFFF. The pseudoHeaderOnly_ flag is not consulted, so call
// CompleteChecksum before relying on the answer for such a packet.
bool Packet::transportChecksumValid() const {
  auto segment = transport();
  switch (protocol_) {
    case kProtoUdp:
      if (be16(&segment[6]) == 0) return !v6_;  // IPv4 may send none; IPv6 must not
      [[fallthrough]];
    case kProtoTcp:
      return Fold(SumWords(segment, PseudoHeaderSum(addressBytes(true), addressBytes(false), protocol_,
                                                    static_cast<std::uint32_t>(segment.size())))) == 0xffff;
    case kProtoIcmp:
      // No pseudo-header here. The other family's ICMP number, in this case and the next, counts
      // as an unexamined protocol and passes.
      return v6_ || Fold(SumWords(segment)) == 0xffff;
    case kProtoIcmpV6:
      return !v6_ || Fold(SumWords(segment, PseudoHeaderSum(addressBytes(true), addressBytes(false), protocol_,
                                                            static_cast<std::uint32_t>(segment.size())))) == 0xffff;
    default:
      return true;
  }
}

void Packet::CompleteChecksum() {
  if (!pseudoHeaderOnly_) return;
  // Cleared first, so a second call does nothing and later edits update the field as a complete
  // checksum.
  pseudoHeaderOnly_ = false;
  // The field holds the pseudo-header's sum, so summing the segment with it
  // in place adds up everything the checksum covers.
  std::size_t at = transportChecksumOffset(true);
  if (at == 0) return;
  std::uint16_t sum = Finish(SumWords(transport()));
  if (protocol_ == kProtoUdp && sum == 0) sum = 0xffff;
  putBe16(&bytes_[at], sum);
}

bool Packet::ChecksumsValid() const {
  if (!v6_) {
    // Taken from the header again because options are covered too; Parse has already bounded this
    // length.
    std::size_t headerSize = std::size_t{bytes_[0] & 0x0fu} * 4;
    if (Fold(SumWords(bytes_.first(headerSize))) != 0xffff) return false;
  }
  return transportChecksumValid();
}

}  // namespace orv::engine::netstack
