// One IPv4 or IPv6 packet as read from or written to the adapter, parsed in
// place: the accessors read the caller's buffer and the setters rewrite it,
// keeping every checksum right by incremental update. Parsing checks every
// length against the buffer and refuses what it does not carry (fragments,
// which the adapter's reader puts together first with fragments.h; IPv6
// routing with segments left, ESP/AH), so hostile bytes never lead a read
// past the packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "engine/netstack/netaddr.h"

namespace orv::engine::netstack {

inline constexpr std::uint8_t kProtoIcmp = 1;
inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;
inline constexpr std::uint8_t kProtoIcmpV6 = 58;

inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpAck = 0x10;

inline constexpr std::size_t kIpv4HeaderSize = 20;
inline constexpr std::size_t kIpv6HeaderSize = 40;
inline constexpr std::size_t kUdpHeaderSize = 8;
inline constexpr std::size_t kIcmpHeaderSize = 8;  // type, code, checksum and four more bytes

// Lengths or fields that contradict each other or the buffer.
extern const Error ErrMalformedPacket;
// Well formed, but nothing we carry: fragments, IPv6 routing with segments
// left, ESP, AH, long chains of extension headers.
extern const Error ErrUnsupportedPacket;

struct Endpoint {
  IpAddress address;
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// What a TCP or UDP packet's checksum field holds. An adapter that offloads
// checksums hands over packets whose field holds only the pseudo-header's
// sum (not complemented), the rest to be added by whoever finishes it.
enum class TransportChecksum { kComplete, kPseudoHeaderOnly };

class Packet {
 public:
  // Parses the packet at the start of `bytes`, which must outlive the Packet.
  // Bytes past the length the IP header gives are not part of it.
  static Result<Packet> Parse(std::span<std::uint8_t> bytes,
                              TransportChecksum checksum = TransportChecksum::kComplete);

  bool v6() const { return v6_; }
  // The upper-layer protocol, past any IPv6 extension headers.
  std::uint8_t protocol() const { return protocol_; }
  bool has_ports() const { return protocol_ == kProtoTcp || protocol_ == kProtoUdp; }

  // The whole packet, as long as its IP header says.
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  // The transport header and its payload (for UDP, as long as its own length says).
  std::span<const std::uint8_t> transport() const { return bytes_.subspan(transport_offset_, transport_size_); }
  // What follows the TCP, UDP or ICMP header (for an echo: its data).
  std::span<const std::uint8_t> payload() const { return transport().subspan(transport_header_size_); }

  IpAddress source() const;
  IpAddress destination() const;
  // Ports are 0 unless has_ports().
  std::uint16_t source_port() const;
  std::uint16_t destination_port() const;
  Endpoint source_endpoint() const { return {source(), source_port()}; }
  Endpoint destination_endpoint() const { return {destination(), destination_port()}; }

  // 0 unless TCP.
  std::uint8_t tcp_flags() const;
  // ICMP or ICMPv6 type and code; 0 for other protocols.
  std::uint8_t icmp_type() const;
  std::uint8_t icmp_code() const;

  // Rewrites; an address must be of the packet's family, a port needs TCP or
  // UDP. An IPv4 UDP packet sent without checksum (0) stays without.
  Error SetSourceAddress(const IpAddress& address);
  Error SetDestinationAddress(const IpAddress& address);
  Error SetSourcePort(std::uint16_t port);
  Error SetDestinationPort(std::uint16_t port);
  Error SetSource(const Endpoint& e);
  Error SetDestination(const Endpoint& e);

  // Whether the IPv4 header checksum and the transport checksum (TCP, UDP,
  // ICMP, ICMPv6) verify. Other protocols' checksums are not examined.
  bool ChecksumsValid() const;

  // Turns a pseudo-header-only TCP or UDP checksum into the complete one, so
  // the packet can be written without the adapter's offload description.
  void CompleteChecksum();

 private:
  Packet() = default;
  std::span<std::uint8_t> addressBytes(bool source) const;
  // ICMP of the packet's own family (ICMPv4 in IPv4, ICMPv6 in IPv6).
  bool icmp() const;
  // Offset of the transport checksum field in the packet; 0 when there is
  // none to keep (other protocols, IPv4 UDP without checksum).
  std::size_t transportChecksumOffset(bool pseudoHeaderOnly) const;
  // `address`: the field is an address (in the IPv4 header and the
  // pseudo-header), else a port (in the transport header).
  void replaceCovered(std::span<std::uint8_t> field, std::span<const std::uint8_t> value, bool address);
  bool transportChecksumValid() const;

  std::span<std::uint8_t> bytes_;
  bool v6_ = false;
  std::uint8_t protocol_ = 0;
  bool pseudoHeaderOnly_ = false;  // the TCP or UDP checksum field holds the pseudo-header's sum
  std::size_t transport_offset_ = 0;
  std::size_t transport_size_ = 0;
  std::size_t transport_header_size_ = 0;
};

}  // namespace orv::engine::netstack
