// Packets made by hand for the netstack tests, with checksums computed the
// slow, obvious way, independent of the code under test.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/netstack/netaddr.h"
#include "engine/netstack/packet.h"

namespace orv::engine::netstack::craft {

// A colon selects IPv6. An IPv4 address fills only the first four of the bytes.
inline IpAddress Ip(const std::string& text) {
  IpAddress a;
  a.v6 = text.find(':') != std::string::npos;
  inet_pton(a.v6 ? AF_INET6 : AF_INET, text.c_str(), a.bytes.data());
  return a;
}

inline std::string Text(const IpAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), buf, sizeof buf);
  return buf;
}

inline Endpoint Ep(const std::string& text, std::uint16_t port) { return {Ip(text), port}; }

// The defaults give a complete TCP segment, so a test sets only what it is about. src and dst must
// be of the same family, because Craft takes the family from src.
struct Spec {
  std::string src = "10.0.0.1";
  std::string dst = "10.0.0.2";
  std::uint8_t protocol = kProtoTcp;
  std::uint16_t sport = 40000;
  std::uint16_t dport = 443;
  std::uint8_t flags = kTcpAck;   // TCP
  std::uint8_t icmp_type = 8;     // ICMP, ICMPv6
  std::vector<std::uint8_t> payload = {'h', 'e', 'l', 'l', 'o'};
  std::size_t ipv4_options = 0;            // bytes of NOP options, a multiple of 4
  std::vector<std::uint8_t> ipv6_headers;  // extension header types, 8 bytes each, in order
  bool udp_without_checksum = false;       // IPv4 only
};

inline std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline void PutBe16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Adds the bytes as big-endian 16-bit words, an odd last byte counting as the high half: 01 02 03
// gives 0x0102 + 0x0300 = 0x0402. A sum may be carried on through the last argument only if the
// part before it had an even length.
inline std::uint32_t Sum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i < n; ++i) sum += (i % 2 == 0) ? p[i] << 8 : p[i];
  return sum;
}

// Folding can carry again, hence the loop: 0x1ffff becomes 0x10000, then 1, and the result is
// 0xfffe.
inline std::uint16_t Complement(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Offsets count from the start of the packet, and end is its total size. For IPv4 transport equals
// ip_header; for IPv6 it also lies behind the extension headers.
struct Layout {
  bool v6 = false;
  std::size_t ip_header = 0;  // IPv4 header with options
  std::size_t transport = 0;  // offset of the transport header
  std::size_t end = 0;
  std::uint8_t protocol = 0;
};

// The checksum fields a packet should carry, recomputed from scratch:
// {IPv4 header checksum or 0, transport checksum or 0}.
inline std::pair<std::uint16_t, std::uint16_t> Recompute(std::vector<std::uint8_t> bytes, const Layout& l) {
  std::uint16_t ip = 0;
  if (!l.v6) {
    // A checksum is computed with its own field at zero. bytes is a copy, so the caller's packet
    // keeps its value.
    PutBe16(&bytes[10], 0);
    ip = Complement(Sum(bytes.data(), l.ip_header));
  }
  std::size_t field = l.protocol == kProtoTcp ? 16 : l.protocol == kProtoUdp ? 6 : 2;
  std::uint8_t* t = &bytes[l.transport];
  // Zero in UDP over IPv4 says that the sender computed no checksum, so zero is what the packet
  // should carry.
  if (l.protocol == kProtoUdp && !l.v6 && Be16(t + 6) == 0) return {ip, 0};
  PutBe16(t + field, 0);
  std::size_t len = l.end - l.transport;
  std::uint32_t sum = 0;
  // ICMP for IPv4 is summed without a pseudo-header; ICMPv6, TCP and UDP include one.
  if (l.protocol != kProtoIcmp) {
    std::size_t a = l.v6 ? 16 : 4;
    // Source and destination lie side by side, so one run covers both: 8 bytes from offset 12, or
    // 32 from offset 8.
    sum = Sum(&bytes[l.v6 ? 8 : 12], 2 * a) + l.protocol + static_cast<std::uint32_t>(len);
  }
  std::uint16_t c = Complement(Sum(t, len, sum));
  // A computed zero would read as "no checksum", so UDP sends 0xffff, which is equal to it in this
  // arithmetic.
  if (l.protocol == kProtoUdp && c == 0) c = 0xffff;
  return {ip, c};
}

// What an adapter offloading checksums leaves in a TCP or UDP checksum
// field: the pseudo-header's sum, folded and not complemented.
inline std::uint16_t PseudoHeaderField(const std::vector<std::uint8_t>& bytes, const Layout& l) {
  std::size_t a = l.v6 ? 16 : 4;
  std::uint32_t sum = Sum(&bytes[l.v6 ? 8 : 12], 2 * a) + l.protocol + static_cast<std::uint32_t>(l.end - l.transport);
  // Complement folds and inverts; inverting again leaves just the folded sum.
  return static_cast<std::uint16_t>(~Complement(sum));
}

inline std::pair<std::uint16_t, std::uint16_t> Stored(const std::vector<std::uint8_t>& bytes, const Layout& l) {
  std::size_t field = l.protocol == kProtoTcp ? 16 : l.protocol == kProtoUdp ? 6 : 2;
  return {l.v6 ? std::uint16_t{0} : Be16(&bytes[10]), Be16(&bytes[l.transport + field])};
}

struct Crafted {
  std::vector<std::uint8_t> bytes;
  Layout layout;
};

// Fixes all sizes first, then writes the IP header, the transport header and the payload. The
// checksums come last because they cover everything else.
inline Crafted Craft(const Spec& s) {
  Crafted c;
  IpAddress src = Ip(s.src), dst = Ip(s.dst);
  Layout& l = c.layout;
  l.v6 = src.v6;
  l.protocol = s.protocol;
  std::size_t header = s.protocol == kProtoTcp ? 20 : 8;
  std::size_t transportSize = header + s.payload.size();
  if (l.v6) {
    l.ip_header = 40;
    l.transport = 40 + 8 * s.ipv6_headers.size();
  } else {
    l.ip_header = 20 + s.ipv4_options;
    l.transport = l.ip_header;
  }
  l.end = l.transport + transportSize;
  auto& b = c.bytes;
  b.assign(l.end, 0);
  if (l.v6) {
    b[0] = 0x60;
    PutBe16(&b[4], static_cast<std::uint32_t>(l.end - 40));
    // Each header names the type of the one after it and the last names the transport: for {0, 60}
    // with TCP, b[6] is 0, the first extension holds 60 and the second holds 6.
    b[6] = s.ipv6_headers.empty() ? s.protocol : s.ipv6_headers[0];
    b[7] = 64;
    std::copy_n(src.bytes.begin(), 16, &b[8]);
    std::copy_n(dst.bytes.begin(), 16, &b[24]);
    for (std::size_t i = 0; i < s.ipv6_headers.size(); ++i) {
      std::uint8_t* h = &b[40 + 8 * i];
      h[0] = i + 1 < s.ipv6_headers.size() ? s.ipv6_headers[i + 1] : s.protocol;
      h[1] = 0;  // 8 bytes; the rest is PadN-free zero padding (Pad1 options)
    }
  } else {
    // The length is stored in 32-bit words: 4 bytes of options make 24 / 4 = 6, so the byte is
    // 0x46. It has four bits, which limits the options to 40 bytes.
    b[0] = static_cast<std::uint8_t>(0x40 | (l.ip_header / 4));
    PutBe16(&b[2], static_cast<std::uint32_t>(l.end));
    b[6] = 0x40;
    b[8] = 64;
    b[9] = s.protocol;
    std::copy_n(src.bytes.begin(), 4, &b[12]);
    std::copy_n(dst.bytes.begin(), 4, &b[16]);
    for (std::size_t i = 20; i < l.ip_header; ++i) b[i] = 1;  // NOP
  }
  std::uint8_t* t = &b[l.transport];
  if (s.protocol == kProtoTcp) {
    PutBe16(t, s.sport);
    PutBe16(t + 2, s.dport);
    PutBe16(t + 4, 0x1234);  // sequence number
    // The TCP header length, also in words: 5 * 4 = 20 bytes, no options.
    t[12] = 5 << 4;
    t[13] = s.flags;
    PutBe16(t + 14, 65535);
  } else if (s.protocol == kProtoUdp) {
    PutBe16(t, s.sport);
    PutBe16(t + 2, s.dport);
    PutBe16(t + 4, static_cast<std::uint32_t>(transportSize));
  } else {
    t[0] = s.icmp_type;
    PutBe16(t + 4, 0x0bad);  // identifier
    PutBe16(t + 6, 7);       // sequence
  }
  std::copy(s.payload.begin(), s.payload.end(), t + header);
  if (s.protocol == kProtoUdp) PutBe16(t + 6, 1);  // not "none" while recomputing
  auto [ip, transport] = Recompute(b, l);
  if (!l.v6) PutBe16(&b[10], ip);
  std::size_t field = s.protocol == kProtoTcp ? 16 : s.protocol == kProtoUdp ? 6 : 2;
  PutBe16(t + field, s.udp_without_checksum ? 0 : transport);
  return c;
}

}  // namespace orv::engine::netstack::craft
