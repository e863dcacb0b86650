/*
 * Builds packets in one common order: check the input, let putIpHeader size the vector and write
 * the IP header, fill in the transport, and write the transport checksum last. That checksum
 * covers the whole segment, so its own field must be zero while it is summed and nothing may
 * change afterwards. Failed checks return before `out` is touched. The payload or request must not
 * live in `out`, because the vector is reassigned before they are read.
 */
#include "engine/netstack/packet_build.h"

#include <algorithm>
#include <string>

#include "engine/netstack/checksum.h"

namespace orv::engine::netstack {
namespace {

constexpr std::uint8_t kDefaultTtl = 64;
constexpr std::uint8_t kEchoRequestV4 = 8;
constexpr std::uint8_t kEchoReplyV4 = 0;
constexpr std::uint8_t kEchoRequestV6 = 128;
constexpr std::uint8_t kEchoReplyV6 = 129;

// Keeps just the low 16 bits, so callers must bound sizes beforehand.
void putBe16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void putBe32(std::uint8_t* p, std::uint32_t v) {
  putBe16(p, v >> 16);
  putBe16(p + 2, v & 0xffff);
}

std::uint32_t be32(std::span<const std::uint8_t> b) {
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

// The span points into `a`. A temporary passed here lasts until the end of the full expression,
// enough for a direct call to PseudoHeaderSum but not for storing the span.
std::span<const std::uint8_t> addressOf(const IpAddress& a) { return std::span(a.bytes).first(a.v6 ? 16 : 4); }

// Writes the IP header for `transportSize` bytes of `protocol` and returns
// where the transport starts.
std::size_t putIpHeader(const IpAddress& from, const IpAddress& to, std::uint8_t protocol, std::size_t transportSize,
                        std::vector<std::uint8_t>& out) {
  if (from.v6) {
    // assign zeroes old contents of a reused vector too, so fields not written below, checksums
    // included, start at 0.
    out.assign(kIpv6HeaderSize + transportSize, 0);
    out[0] = 0x60;
    // The IPv6 length excludes the header and the IPv4 one includes it: 100 transport bytes are
    // written as 100 here and as 120 below.
    putBe16(&out[4], transportSize);
    out[6] = protocol;
    out[7] = kDefaultTtl;
    std::copy_n(from.bytes.begin(), 16, &out[8]);
    std::copy_n(to.bytes.begin(), 16, &out[24]);
    return kIpv6HeaderSize;
  }
  out.assign(kIpv4HeaderSize + transportSize, 0);
  out[0] = 0x45;
  putBe16(&out[2], out.size());
  out[6] = 0x40;  // don't fragment; with it the identification may stay 0 (RFC 6864)
  out[8] = kDefaultTtl;
  out[9] = protocol;
  std::copy_n(from.bytes.begin(), 4, &out[12]);
  std::copy_n(to.bytes.begin(), 4, &out[16]);
  // Comes after the other header fields, since it covers them, and while its own two bytes are
  // still zero.
  putBe16(&out[10], Finish(SumWords(std::span(out).first(kIpv4HeaderSize))));
  return kIpv4HeaderSize;
}

}  // namespace

Error BuildUdpPacket(const Endpoint& from, const Endpoint& to, std::span<const std::uint8_t> payload,
                     std::vector<std::uint8_t>& out) {
  if (from.address.v6 != to.address.v6) return Error::New("udp packet: endpoints of different families");
  // Keeps the 16-bit length fields from overflowing: at most 65507 bytes over IPv4 and 65527 over
  // IPv6.
  if (payload.size() > (from.address.v6 ? kMaxUdpPayloadV6 : kMaxUdpPayloadV4)) {
    return Error::New("udp packet: payload of " + std::to_string(payload.size()) + " bytes is too large");
  }
  std::size_t udpSize = kUdpHeaderSize + payload.size();
  std::size_t at = putIpHeader(from.address, to.address, kProtoUdp, udpSize, out);
  std::uint8_t* udp = &out[at];
  putBe16(udp, from.port);
  putBe16(udp + 2, to.port);
  putBe16(udp + 4, udpSize);
  std::copy(payload.begin(), payload.end(), udp + kUdpHeaderSize);
  std::uint64_t sum = PseudoHeaderSum(addressOf(from.address), addressOf(to.address), kProtoUdp,
                                      static_cast<std::uint32_t>(udpSize));
  std::uint16_t checksum = Finish(SumWords(std::span(udp, udpSize), sum));
  putBe16(udp + 6, checksum == 0 ? 0xffff : checksum);  // 0 would mean "no checksum"
  return {};
}

Error BuildUdpReply(const Packet& request, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  if (request.protocol() != kProtoUdp) return Error::New("udp reply: request is not UDP");
  return BuildUdpPacket(request.destination_endpoint(), request.source_endpoint(), payload, out);
}

Error BuildEchoReply(const Packet& request, std::vector<std::uint8_t>& out) {
  bool v6 = request.v6();
  // The protocol must match the packet's family, and the type must be a request, so an echo reply
  // is never itself answered.
  if (request.protocol() != (v6 ? kProtoIcmpV6 : kProtoIcmp) ||
      request.icmp_type() != (v6 ? kEchoRequestV6 : kEchoRequestV4) || request.icmp_code() != 0) {
    return Error::New("echo reply: request is not an echo request");
  }
  auto message = request.transport();
  IpAddress from = request.destination();
  IpAddress to = request.source();
  std::size_t at = putIpHeader(from, to, v6 ? kProtoIcmpV6 : kProtoIcmp, message.size(), out);
  std::uint8_t* icmp = &out[at];
  // Copies the whole message, which carries the identifier, sequence number and data along; just
  // the type and checksum are then replaced.
  std::copy(message.begin(), message.end(), icmp);
  icmp[0] = v6 ? kEchoReplyV6 : kEchoReplyV4;
  // The copied field still holds the request's checksum and would spoil the new sum.
  icmp[2] = icmp[3] = 0;
  std::uint64_t sum =
      v6 ? PseudoHeaderSum(addressOf(from), addressOf(to), kProtoIcmpV6, static_cast<std::uint32_t>(message.size()))
         : 0;
  putBe16(icmp + 2, Finish(SumWords(std::span(icmp, message.size()), sum)));
  return {};
}

Error BuildTcpReset(const Packet& request, std::vector<std::uint8_t>& out) {
  if (request.protocol() != kProtoTcp) return Error::New("tcp reset: request is not TCP");
  std::uint8_t flags = request.tcp_flags();
  if (flags & kTcpRst) return Error::New("tcp reset: a reset is never answered");
  auto tcp = request.transport();
  constexpr std::size_t kTcpHeaderSize = 20;
  std::size_t at = putIpHeader(request.destination(), request.source(), kProtoTcp, kTcpHeaderSize, out);
  std::uint8_t* reset = &out[at];
  putBe16(reset, request.destination_port());
  putBe16(reset + 2, request.source_port());
  // RFC 9293 3.10.7.1: a segment with ACK is answered from its acknowledgment
  // number; one without, with sequence 0 acknowledging all it occupied.
  if (flags & kTcpAck) {
    // The acknowledgment number sits at byte 8 of the request and becomes the reset's sequence
    // number. The reset's own acknowledgment field stays zero, as the ACK flag is not set.
    putBe32(reset + 4, be32(tcp.subspan(8, 4)));
    reset[13] = kTcpRst;
  } else {
    // SYN and FIN each take one sequence number besides the data. A bare SYN with sequence 1000 is
    // acknowledged with 1001; 10 bytes plus FIN from 1000, with 1011. The unsigned addition wraps
    // as sequence numbers do.
    std::uint32_t occupied = static_cast<std::uint32_t>(request.payload().size()) + ((flags & kTcpSyn) ? 1 : 0) +
                             ((flags & kTcpFin) ? 1 : 0);
    putBe32(reset + 8, be32(tcp.subspan(4, 4)) + occupied);
    reset[13] = kTcpRst | kTcpAck;
  }
  // Header length in 4-byte words, in the upper nibble: 5 becomes 0x50.
  reset[12] = (kTcpHeaderSize / 4) << 4;
  std::uint64_t sum = PseudoHeaderSum(addressOf(request.destination()), addressOf(request.source()), kProtoTcp,
                                      static_cast<std::uint32_t>(kTcpHeaderSize));
  putBe16(reset + 16, Finish(SumWords(std::span(reset, kTcpHeaderSize), sum)));
  return {};
}

}  // namespace orv::engine::netstack
